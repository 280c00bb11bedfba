// libFuzzer target for the ZIP reader: whatever the bytes, opening the archive, every entry
// header, every entry by name or index and all of its data must end in a value or an error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/io.hpp"
#include "support/zip.hpp"

namespace {

// One scratch file for the whole run, kept open for writing: truncating and rewriting it
// in place is cheaper than a new file per input.
struct Scratch {
  std::string path;
  int fd = -1;
  Scratch() : path(support::join_path(support::temp_dir(), "zip_fuzz_XXXXXX")) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  scratch.fill(data, size);

  auto archive = support::zip::Archive::open(scratch.path);
  if (!archive) return 0;
  std::vector<char> buf(support::kChunk);
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto header = archive->entry_header(i);
    if (!header) continue;
    // By name and by index in turn: each finds the entry its own way.
    auto name = archive->entry_name(i);
    if (!name || *name != header->name) std::abort();
    auto reader = i % 2 ? archive->open_entry(i) : archive->open_by_name(header->name);
    if (!reader) continue;
    // Read to the end: entries cannot share data, so the output stays within DEFLATE's
    // ratio of the input size.
    for (;;) {
      auto n = reader->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
    }
  }
  (void)archive->open_by_name("manifest.json");
  return 0;
}
