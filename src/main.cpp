// Entry: collects the arguments, runs one command, prints its one result.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "support/text.hpp"

namespace {

void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = cli::run(args);
  // Texts are UTF-8: a file name that is not shows U+FFFD in place of its invalid bytes.
  if (result) {
    put(stdout, support::utf8_lossy(*result) + "\n");
    return 0;
  }
  put(stderr, "错误: " + support::utf8_lossy(result.error()) + "\n");
  return 1;
}
