// libFuzzer target for the ZIP reader: whatever the bytes, opening the archive, every entry
// header, every entry by name or index and all of its data must end in a value or an error.
// Every entry whose header the reader accepts is read again straight from the bytes, with
// zlib as the reference inflater, and checked against its header's CRC-32 and size: the
// reader must accept exactly the entries that zlib reads whole and that match their
// headers, give the same data for them, and give the same bytes as far as both got
// wherever either stops early.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/cli.hpp"
#include "support/io.hpp"
#include "support/zip.hpp"

namespace {

// One scratch file for the whole run, kept open for writing: truncating and rewriting it
// in place is cheaper than a new file per input.
struct Scratch {
  std::string path;
  int fd = -1;
  Scratch() : path(support::join_path(cli::temp_dir(), "zip_fuzz_XXXXXX")) {
    fd = ::mkstemp(path.data());
    if (fd < 0) std::abort();
  }
  ~Scratch() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  void fill(const std::uint8_t* data, std::size_t size) const {
    if (::ftruncate(fd, 0) != 0) std::abort();
    for (std::size_t at = 0; at < size;) {
      const ssize_t n = ::pwrite(fd, data + at, size - at, static_cast<off_t>(at));
      if (n <= 0) std::abort();
      at += static_cast<std::size_t>(n);
    }
  }
};

std::uint64_t get(std::string_view s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Where each entry's data starts, in central directory order, found without the project's
// reader. Only asked of archives that the reader opened, so the records are where their
// headers say; anything out of range still ends in nullopt rather than a guess.
std::optional<std::vector<std::uint64_t>> data_offsets(std::string_view z) {
  if (z.size() < 22) return std::nullopt;
  std::optional<std::size_t> end;
  for (std::size_t p = z.size() - 22 + 1; p-- > 0 && z.size() - p <= 22 + 0xFFFF;) {
    if (get(z, p, 4) == 0x06054b50 && p + 22 + get(z, p + 20, 2) == z.size()) {
      end = p;
      break;
    }
  }
  if (!end) return std::nullopt;
  std::uint64_t count = get(z, *end + 10, 2);
  std::uint64_t at = get(z, *end + 16, 4);
  if (*end >= 20 && get(z, *end - 20, 4) == 0x07064b50) {
    const std::uint64_t z64 = get(z, *end - 12, 8);
    if (z64 > z.size() || z.size() - z64 < 56) return std::nullopt;
    count = get(z, z64 + 32, 8);
    at = get(z, z64 + 48, 8);
  }
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at > z.size() || z.size() - at < 46) return std::nullopt;
    const std::size_t n = get(z, at + 28, 2), m = get(z, at + 30, 2), k = get(z, at + 32, 2);
    if (z.size() - at - 46 < n + m + k) return std::nullopt;
    std::uint64_t offset = get(z, at + 42, 4);
    if (offset == 0xFFFFFFFF) {
      // The ZIP64 extra holds the sizes first when they are marked.
      for (std::size_t x = at + 46 + n; x + 4 <= at + 46 + n + m;) {
        const std::size_t len = get(z, x + 2, 2);
        if (get(z, x, 2) == 1) {
          std::size_t skip = 0;
          if (get(z, at + 24, 4) == 0xFFFFFFFF) skip += 8;
          if (get(z, at + 20, 4) == 0xFFFFFFFF) skip += 8;
          if (skip + 8 > len) return std::nullopt;
          offset = get(z, x + 4 + skip, 8);
          break;
        }
        x += 4 + len;
      }
    }
    if (offset > z.size() || z.size() - offset < 30) return std::nullopt;
    out.push_back(offset + 30 + get(z, offset + 26, 2) + get(z, offset + 28, 2));
    at += 46 + n + m + k;
  }
  return out;
}

// An entry's data read without the project's reader: `data` is what zlib gave (up to where
// it stopped, for a stream that fails or runs past `cap` bytes), `whole` whether it is all of
// the entry and matches the header. A DEFLATE stream must fill its compressed size exactly,
// as the reader demands.
struct Reference {
  std::string data;
  bool whole = false;
};

Reference read_with_zlib(std::string_view z, std::uint64_t at,
                         const support::zip::EntryInfo& header, std::size_t cap) {
  Reference ref;
  if (at > z.size() || z.size() - at < header.compressed_size) return ref;
  const std::string_view raw = z.substr(at, header.compressed_size);
  if (header.method == 0) {
    ref.data = std::string(raw);
  } else {
    z_stream strm{};
    if (inflateInit2(&strm, -15) != Z_OK) std::abort();
    std::vector<unsigned char> buf(support::kChunk);
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    strm.avail_in = static_cast<uInt>(raw.size());
    int rc = Z_OK;
    while (rc == Z_OK && ref.data.size() <= cap) {
      strm.next_out = buf.data();
      strm.avail_out = static_cast<uInt>(buf.size());
      rc = inflate(&strm, Z_NO_FLUSH);
      ref.data.append(reinterpret_cast<const char*>(buf.data()), buf.size() - strm.avail_out);
      if (rc == Z_BUF_ERROR && strm.avail_out != 0) break;  // input used up
      if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    const bool ended = rc == Z_STREAM_END && strm.avail_in == 0;
    inflateEnd(&strm);
    if (!ended || ref.data.size() > cap) return ref;
  }
  const auto crc =
      crc32(0, reinterpret_cast<const Bytef*>(ref.data.data()), static_cast<uInt>(ref.data.size()));
  ref.whole = ref.data.size() == header.size && crc == header.crc32;
  return ref;
}

[[noreturn]] void disagree(std::size_t index, const char* what) {
  std::fprintf(stderr, "zip_fuzz: entry %zu: %s\n", index, what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  scratch.fill(data, size);

  auto archive = support::zip::Archive::open(scratch.path);
  if (!archive) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto offsets = data_offsets(bytes);
  std::vector<char> buf(support::kChunk);
  std::vector<std::optional<support::zip::EntryInfo>> headers(archive->size());
  // Opening by name finds the first entry of that name, which may be an earlier one.
  std::unordered_map<std::string, std::size_t> first_of_name;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto name = archive->entry_name(i);
    if (name) first_of_name.try_emplace(*name, i);
    auto header = archive->entry_header(i);
    if (!header) continue;
    if (!name || *name != header->name) std::abort();
    headers[i] = *header;
    // By name and by index in turn: each finds the entry its own way.
    const std::size_t opened = i % 2 ? i : first_of_name.at(header->name);
    auto reader = i % 2 ? archive->open_entry(i) : archive->open_by_name(header->name);
    if (!reader) continue;
    // Read to the end: entries cannot share data, so the output stays within DEFLATE's
    // ratio of the input size.
    std::string got;
    bool ok = false;
    for (;;) {
      auto n = reader->read(buf.data(), buf.size());
      if (!n) break;
      if (*n == 0) {
        ok = true;
        break;
      }
      got.append(buf.data(), *n);
    }
    if (!offsets || opened >= offsets->size() || !headers[opened]) continue;
    const support::zip::EntryInfo& h = *headers[opened];
    // Room past what the reader gave and what the header declares, so that a longer stream
    // still shows as a difference.
    const std::size_t cap =
        static_cast<std::size_t>(std::max<std::uint64_t>(got.size(), h.size)) + support::kChunk;
    const Reference want = read_with_zlib(bytes, (*offsets)[opened], h, cap);
    if (ok && !want.whole) disagree(i, "the reader accepts data that zlib does not");
    if (!ok && want.whole) disagree(i, "the reader refuses data that zlib reads whole");
    const std::size_t both = std::min(got.size(), want.data.size());
    if (got.compare(0, both, want.data, 0, both) != 0 || (ok && got.size() != want.data.size()))
      disagree(i, "the reader's data differs from zlib's");
  }
  (void)archive->open_by_name("manifest.json");
  return 0;
}
