/*
 * Turns a command line into one result text: the arguments are checked as UTF-8, the first word
 * picks a command, and that command receives the rest as a view. The option lookups scan that view
 * afresh on each call and keep no state.
 */
#include "cli/cli.hpp"

#include <fmt/format.h>

#include "support/text.hpp"

namespace cli {

const std::string_view kHelpText =
#include "cli/help_text.inc"
    ;

std::optional<std::string> flag(Args args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      // A name in last place has no value, so it reads as absent. Otherwise the next argument is
      // taken even when it begins with '-'.
      if (i + 1 == args.size()) return std::nullopt;
      return args[i + 1];
    }
  }
  return std::nullopt;
}

// Option values are not skipped, so the positional has to come first: `p.dvp --data-dir d` gives
// p.dvp.
std::optional<std::string> positional(Args args) {
  for (const auto& a : args)
    if (a.empty() || a[0] != '-') return a;
  return std::nullopt;
}

bool has_switch(Args args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

CmdResult run(const std::vector<std::string>& args) {
  // Arguments are UTF-8 texts; anything else is refused before a command sees it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!support::is_valid_utf8(args[i]))
      return std::unexpected(
          fmt::format("第 {} 个参数不是有效的 UTF-8: {}", i + 1, support::utf8_lossy(args[i])));
  }
  Args all(args);
  if (args.empty()) return std::string(kHelpText);
  const std::string& word = args[0];
  if (word.empty() || word == "help" || word == "-h" || word == "--help")
    return std::string(kHelpText);
  Args rest = all.subspan(1);
  if (word == "keygen") return cmd_keygen(rest);
  if (word == "build") return cmd_build(rest);
  if (word == "build-cross") return cmd_build_cross(rest);
  if (word == "verify") return cmd_verify(rest);
  if (word == "trust") {
    std::string sub = rest.empty() ? std::string() : rest[0];
    // subspan(1) of an empty span is undefined, so a bare `trust` passes on an empty sub and the
    // empty view.
    return cmd_trust(sub, rest.empty() ? rest : rest.subspan(1));
  }
  return std::unexpected(fmt::format("未知命令: {}\n\n{}", word, kHelpText));
}

}  // namespace cli
