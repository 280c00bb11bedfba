// Cross build helpers: manifest entry rewrite and running the compilers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

struct PlatformArtifact {
  std::string platform;   // windows, linux, macos
  std::string tag;        // win-x64, linux-x64, darwin-x64
  std::string file_name;  // e.g. libdemo_app.so
  std::string source;     // where the compiler left it
};

enum class AppKind { Rust, Go, Unknown };

std::string_view app_kind_name(AppKind kind);

// true: manifest.json rewritten; false: entry already a per-platform map.
std::expected<bool, std::string> ensure_platform_entry(const std::string& app_dir,
                                                       const std::vector<PlatformArtifact>& arts);

// Runs `program` in `dir`; the captured stdout on success, else the failure message.
// `env_set` reaches the child only; the tool's own environment is left as it is.
std::expected<std::string, std::string> run_cmd(
    const std::string& dir, const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_set = {});

// The path with its last component dropped, taken textually: repeated and trailing '/'
// and inner '.' are not components, a leading '.' is. "app" gives "", while "" and "/"
// have no parent.
std::optional<std::string_view> path_parent(std::string_view path);

// Where cargo may leave the library: the application directory and up to four of its
// parents, each joined with target/<triple>/release/<file>.
std::vector<std::string> rust_candidates(std::string_view app_dir, std::string_view triple,
                                         std::string_view file_name);

// Library base name: the last name component with '-' turned into '_'. A path without
// one ('.', '..', '/') falls back to its absolute, normalised form.
std::expected<std::string, std::string> lib_base_name(std::string_view app_dir);

}  // namespace cli
