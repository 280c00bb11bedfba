// libFuzzer target for the whole verification: the bytes are a package, checked and
// unpacked against a store that trusts one fixed key, so mutated real packages reach the
// checks above the ZIP layer (paths, file sets, signature, digests) and the extraction.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/cli.hpp"
#include "dvp/sign.hpp"
#include "dvp/trust.hpp"
#include "dvp/unpack.hpp"
#include "support/io.hpp"

namespace {

// The key that signed the seed packages (fuzz/make-corpus): seed bytes 0, 1, ..., 31.
dvp::TrustStore fixed_store() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  auto key = dvp::signing_key_from_seed(seed);
  if (!key) std::abort();
  dvp::TrustStore store;
  (void)store.add(key->public_key, "fuzz");
  return store;
}

// One package file and one destination for the whole run.
struct Scratch {
  std::string dir;
  std::string package;
  std::string dest;
  Scratch() : dir(support::join_path(cli::temp_dir(), "verify_fuzz_XXXXXX")) {
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    package = support::join_path(dir, "p.dvp");
    dest = support::join_path(dir, "out");
  }
  ~Scratch() { support::remove_all_quiet(dir); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// Small budgets keep each run quick; the limits are checked all the same.
constexpr std::uint64_t kBytes = 4 << 20;
constexpr std::size_t kEntries = 200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const dvp::TrustStore store = fixed_store();
  static const Scratch scratch;
  auto written = support::write_file(scratch.package,
                                     std::string_view(reinterpret_cast<const char*>(data), size));
  if (!written) std::abort();
  (void)dvp::unpack_to_dir(scratch.package, scratch.dest, store, kBytes, kEntries);
  // Passed or refused, nothing may appear beside the destination.
  auto names = support::list_dir(scratch.dir);
  if (!names || names->size() > 2) std::abort();
  support::remove_all_quiet(scratch.dest);
  return 0;
}
