// Entry: collects the arguments, runs one command, prints its one result.
#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"

namespace {

// Texts are UTF-8: a file name that is not shows U+FFFD in place of its invalid bytes. The
// text is written as it is when it is valid, so a long one is never copied.
void put(std::FILE* f, std::string_view prefix, std::string_view text) {
  std::string fixed;
  if (!support::is_valid_utf8(text)) {
    fixed = support::utf8_lossy(text);
    text = fixed;
  }
  for (std::string_view part : {prefix, text}) {
    if (!part.empty()) std::fwrite(part.data(), 1, part.size(), f);
  }
  std::fputc('\n', f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  // First, while this is the only thread: every thread started later inherits the blocked
  // signals, so an interrupt reaches only the thread that cleans up after it.
  support::watch_interrupts();
  support::fail_writes_past_size_limit();
  // Large blocks are mapped on their own and returned when freed. Left to itself the
  // allocator raises that threshold after the first large free, and freed multi-MiB texts
  // (a package's metadata, a long message) would then stay resident.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The tool looks no cipher or digest up by its name, so libcrypto need not first list
  // every one it has: that made the first signature check 0.8 ms slower. Nor need it free
  // its tables at exit, which the system does anyway: 0.3-0.4 ms of every command.
  OPENSSL_init_crypto(
      OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
      nullptr);
  // Buffered, so that a short message still leaves in one write.
  std::setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = [&] {
    try {
      return cli::run(args);
    } catch (...) {
      // Caught only so that the stack unwinds, which removes what the run made; it then
      // ends the process as any uncaught exception does.
      throw;
    }
  }();
  // An interrupt being cleaned up ends the process by its signal: the result of a run it
  // cut short (an error from a file removed under it) is never printed.
  support::settle_interrupts();
  if (result) {
    put(stdout, {}, *result);
    return 0;
  }
  put(stderr, "错误: ", result.error());
  return 1;
}
