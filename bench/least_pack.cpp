// The least work of packing: every file below a directory read once, in path order, fed to
// SHA-256 and to zlib's raw DEFLATE at level 6, the compressed bytes written to one output
// file. No archive structure, no signature: what is left once everything optional is gone.
//
// Usage: least_pack <dir> <out>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "least_work.hpp"

using namespace least_work;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dir> <out>\n", argv[0]);
    return 2;
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1]))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());

  const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) die("open", argv[2]);

  static unsigned char in_buf[kChunk];
  static unsigned char out_buf[kChunk];
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  Sha256 sha;
  unsigned char digest[32];
  for (const auto& path : files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open", path.c_str());
    sha.start();
    deflateReset(&z);
    for (;;) {
      const std::size_t n = read_some(fd, in_buf, kChunk, path.c_str());
      if (n > 0) sha.update(in_buf, n);
      z.next_in = in_buf;
      z.avail_in = static_cast<uInt>(n);
      const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      int rc;
      do {
        z.next_out = out_buf;
        z.avail_out = kChunk;
        rc = deflate(&z, flush);
        write_all(out, out_buf, kChunk - z.avail_out, argv[2]);
      } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
      if (n == 0) break;
    }
    sha.finish(digest);
    ::close(fd);
  }
  deflateEnd(&z);
  if (::close(out) != 0) die("close", argv[2]);
  return 0;
}
