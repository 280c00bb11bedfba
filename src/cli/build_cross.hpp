// Cross build helpers: manifest entry rewrite and running the compilers.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace cli {

struct PlatformArtifact {
  std::string platform;   // windows, linux, macos
  std::string tag;        // win-x64, linux-x64, darwin-x64
  std::string file_name;  // e.g. libdemo_app.so
  std::string source;     // where the compiler left it
};

enum class AppKind { Rust, Go, Unknown };

// true: manifest.json rewritten; false: entry already a per-platform map.
std::expected<bool, std::string> ensure_platform_entry(const std::string& app_dir,
                                                       const std::vector<PlatformArtifact>& arts);

// Runs `program` in `dir`; the captured stdout on success, else the failure message.
std::expected<std::string, std::string> run_cmd(
    const std::string& dir, const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_set = {});

}  // namespace cli
