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
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Arguments are UTF-8 texts; anything else is refused before a command sees it.
    if (!support::is_valid_utf8(a)) {
      put(stderr, "错误: 第 " + std::to_string(i) + " 个参数不是有效的 UTF-8: " +
                      support::utf8_lossy(a) + "\n");
      return 1;
    }
    args.push_back(std::move(a));
  }
  auto result = cli::run(args);
  if (result) {
    put(stdout, *result + "\n");
    return 0;
  }
  put(stderr, "错误: " + result.error() + "\n");
  return 1;
}
