// The least work of verifying: every entry of a ZIP archive inflated with zlib, fed to
// SHA-256 and written to its file below a directory, single-threaded. No checks beyond
// what reading needs: no CRC-32, no signature, no limits.
//
// Usage: least_verify <archive> <dest>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "least_work.hpp"

using namespace least_work;

namespace {

// ZIP numbers are little-endian: bytes 34 12 give 0x1234. Assembling them by byte works at any
// alignment.
std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t get32(const unsigned char* p) {
  // The high half is widened to unsigned before the shift; as a promoted int, a value of 0x8000 or
  // more would overflow.
  return get16(p) | static_cast<std::uint32_t>(get16(p + 2)) << 16;
}

// Reads exactly n bytes or ends the program; an early end of file counts as failure. The offset is
// explicit, so headers and data can be read in any order.
void pread_all(int fd, unsigned char* p, std::size_t n, std::uint64_t off, const char* path) {
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(off));
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      die("pread", path);
    }
    p += got;
    off += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
}

struct Entry {
  std::string name;
  // Where the entry's local header starts, not its data.
  std::uint64_t offset;
  std::uint64_t compressed;
};

}  // namespace

// Reads the central directory into a list first, then extracts the entries in that order. The
// method field is not consulted: every entry is taken to be raw DEFLATE.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <archive> <dest>\n", argv[0]);
    return 2;
  }
  const char* archive = argv[1];
  const std::string dest = argv[2];
  const int fd = ::open(archive, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open", archive);
  struct stat st;
  if (::fstat(fd, &st) != 0) die("stat", archive);

  // The archives measured here have no comment: the end record is the last 22 bytes.
  unsigned char end[22];
  pread_all(fd, end, sizeof end, static_cast<std::uint64_t>(st.st_size) - 22, archive);
  const std::size_t count = get16(end + 10);
  std::vector<unsigned char> cd(get32(end + 12));
  pread_all(fd, cd.data(), cd.size(), get32(end + 16), archive);
  std::vector<Entry> entries;
  for (std::size_t i = 0, at = 0; i < count; ++i) {
    const unsigned char* h = cd.data() + at;
    const std::size_t name_len = get16(h + 28);
    entries.push_back({std::string(reinterpret_cast<const char*>(h + 46), name_len), get32(h + 42),
                       get32(h + 20)});
    // Records vary in length: 46 fixed bytes, then name, extra field and comment. A 9-byte name
    // with neither of the others advances by 55.
    at += 46 + name_len + get16(h + 30) + get16(h + 32);
  }

  ::mkdir(dest.c_str(), 0777);
  std::set<std::string> made{dest};
  static unsigned char in_buf[kChunk];
  static unsigned char out_buf[kChunk];
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return 1;
  Sha256 sha;
  unsigned char digest[32];
  for (const Entry& e : entries) {
    unsigned char local[30];
    pread_all(fd, local, sizeof local, e.offset, archive);
    // The local header has its own name and extra lengths, and its extra field may differ from the
    // central one. Offset 1000 with a 9-byte name and no extra puts the data at 1039.
    std::uint64_t next = e.offset + 30 + get16(local + 26) + get16(local + 28);
    std::uint64_t left = e.compressed;

    const std::string target = dest + "/" + e.name;
    // Creates each parent in turn: for dest "out" and name "lib/a/x.so", first "out/lib", then
    // "out/lib/a". The set avoids repeated calls; a mkdir failure that matters surfaces at open.
    for (std::size_t slash = target.find('/', dest.size() + 1); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
      std::string dir = target.substr(0, slash);
      if (made.insert(dir).second) ::mkdir(dir.c_str(), 0777);
    }
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) die("open", target.c_str());

    sha.start();
    inflateReset(&z);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      // Refills only once the buffer is used up, since a full output buffer can leave input
      // unread.
      if (z.avail_in == 0) {
        const std::size_t n = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
        if (n == 0) {
          std::fprintf(stderr, "truncated entry %s\n", e.name.c_str());
          return 1;
        }
        pread_all(fd, in_buf, n, next, archive);
        next += n;
        left -= n;
        z.next_in = in_buf;
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = out_buf;
      z.avail_out = kChunk;
      rc = inflate(&z, Z_NO_FLUSH);
      // Input and output room are both available at each call, so any other code means bad data.
      if (rc != Z_OK && rc != Z_STREAM_END) {
        std::fprintf(stderr, "corrupt entry %s\n", e.name.c_str());
        return 1;
      }
      const std::size_t produced = kChunk - z.avail_out;
      sha.update(out_buf, produced);
      write_all(out, out_buf, produced, target.c_str());
    }
    // inflateReset leaves avail_in alone; leftover bytes would otherwise be decoded as the start
    // of the next entry.
    z.avail_in = 0;
    sha.finish(digest);
    if (::close(out) != 0) die("close", target.c_str());
  }
  inflateEnd(&z);
  return 0;
}
