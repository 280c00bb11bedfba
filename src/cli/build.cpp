// build: prove the signing key, choose the output, optionally strip a staged copy, pack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/keyfile.hpp"
#include "dvp/format.hpp"
#include "dvp/pack.hpp"
#include "dvp/sign.hpp"
#include "support/io.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace cli {

namespace {

using DirId = std::pair<dev_t, ino_t>;

// Removes the staging directory when the command ends, whatever the outcome.
struct StageDir {
  std::string path;
  explicit StageDir(std::string p) : path(std::move(p)) {}
  ~StageDir() { support::remove_all_quiet(path); }
  StageDir(const StageDir&) = delete;
  StageDir& operator=(const StageDir&) = delete;
};

std::expected<void, std::string> copy_tree(const std::string& src, const std::string& dst,
                                           std::set<DirId>& on_path) {
  if (auto made = support::create_dir_all(dst); !made)
    return std::unexpected(fmt::format("创建暂存目录失败: {}", made.error().display()));
  auto names = support::list_dir(src);
  if (!names) return std::unexpected(fmt::format("读取 {} 失败: {}", src, names.error().display()));
  for (const auto& name : *names) {
    std::string from = support::join_path(src, name);
    std::string to = support::join_path(dst, name);
    struct stat st;
    if (::stat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A link cycle would otherwise copy without end.
      DirId id{st.st_dev, st.st_ino};
      if (on_path.contains(id)) continue;
      on_path.insert(id);
      auto r = copy_tree(from, to, on_path);
      on_path.erase(id);
      if (!r) return r;
      continue;
    }
    if (auto r = support::copy_file(from, to); !r)
      return std::unexpected(fmt::format("复制 {} 失败: {}", from, r.error().display()));
  }
  return {};
}

bool is_native_library(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = support::to_lower_ascii(support::utf8_lossy(name.substr(dot + 1)));
  return ext == "so" || ext == "dylib" || ext == "dll";
}

std::uint64_t size_or_zero(const std::string& path) {
  auto s = support::file_size(path);
  return s ? *s : 0;
}

bool tool_works(const std::string& tool) {
  return support::run_process(tool, {"--version"}).success();
}

std::string stage_dir_path() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  unsigned long long nanos = ns < 0 ? 0 : static_cast<unsigned long long>(ns);
  return support::join_path(support::temp_dir(),
                            fmt::format("dravik-cli-strip-{}-{}", nanos, ::getpid()));
}

}  // namespace

std::expected<void, std::string> copy_dir(const std::string& src, const std::string& dst) {
  std::set<DirId> on_path;
  struct stat st;
  if (::stat(src.c_str(), &st) == 0) on_path.insert({st.st_dev, st.st_ino});
  return copy_tree(src, dst, on_path);
}

std::vector<std::string> native_binaries(const std::string& dir) {
  std::vector<std::filesystem::path> found;
  std::vector<std::string> stack{dir};
  std::set<DirId> seen;
  while (!stack.empty()) {
    std::string cur = std::move(stack.back());
    stack.pop_back();
    auto names = support::list_dir(cur);
    if (!names) continue;
    for (const auto& name : *names) {
      std::string full = support::join_path(cur, name);
      struct stat st;
      if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (seen.insert({st.st_dev, st.st_ino}).second) stack.push_back(full);
        continue;
      }
      if (is_native_library(name)) found.emplace_back(full);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& p : found) out.push_back(p.string());
  return out;
}

CmdResult cmd_build(Args args) {
  auto dir = positional(args);
  if (!dir)
    return std::unexpected(fmt::format(
        "用法: dravik-cli build <产物目录> --key <signing.json> [--out <包.dvp>] [--strip]\n\n{}",
        kHelpText));
  auto key_path = flag(args, "--key");
  if (!key_path) return std::unexpected(std::string("缺少 --key <signing.json>"));
  if (!support::is_regular_file(support::join_path(*dir, "manifest.json")))
    return std::unexpected(fmt::format("{} 下缺少 manifest.json", *dir));

  auto kf = read_key_file(*key_path);
  if (!kf) return std::unexpected(kf.error());
  if (!kf->seed)
    return std::unexpected(fmt::format("{} 不含私钥种子（须用 signing.json）", *key_path));
  auto key = dvp::signing_key_from_seed_b64(*kf->seed);
  if (!key) return std::unexpected(fmt::format("私钥种子无效: {}", key.error().display()));
  if (dvp::key_id_of(key->public_key) != kf->key_id)
    return std::unexpected(fmt::format("key_id 与私钥不匹配（文件 {}）", *key_path));

  std::string out;
  if (auto o = flag(args, "--out")) {
    out = *o;
  } else {
    auto bytes = support::read_file(support::join_path(*dir, "manifest.json"));
    if (!bytes) return std::unexpected(fmt::format("读取清单失败: {}", bytes.error().display()));
    auto m = dvp::DvpManifest::parse(*bytes);
    if (!m) return std::unexpected(m.error().display());
    out = (m->version.empty() ? m->name : m->name + "-" + m->version) + ".dvp";
  }

  std::string pack_from = *dir;
  std::string note;
  std::optional<StageDir> stage;
  if (has_switch(args, "--strip")) {
    std::string tool;
    if (tool_works("llvm-strip"))
      tool = "llvm-strip";
    else if (tool_works("strip"))
      tool = "strip";
    else
      return std::unexpected(std::string(
          "指定了 --strip 但未找到 strip 工具（llvm-strip 或 strip）；请安装 LLVM/binutils，或去掉 "
          "--strip 直接打包"));
    std::string stage_path = stage_dir_path();
    if (auto copied = copy_dir(*dir, stage_path); !copied) {
      // A half-filled copy is of no use to anyone.
      support::remove_all_quiet(stage_path);
      return std::unexpected(copied.error());
    }
    stage.emplace(stage_path);
    std::uint64_t total = 0, ok = 0, failed = 0, before = 0, after = 0;
    for (const auto& lib : native_binaries(stage_path)) {
      ++total;
      std::uint64_t size0 = size_or_zero(lib);
      if (support::run_process(tool, {"--strip-unneeded", lib}).success()) {
        ++ok;
        before += size0;
        after += size_or_zero(lib);
      } else {
        ++failed;
      }
    }
    note = fmt::format("\nstrip({}): {}/{} 个原生产物已去符号（{} KB → {} KB）", tool, ok, total,
                       before / 1024, after / 1024);
    if (failed > 0) note += fmt::format("；{} 个 strip 失败已保留原样", failed);
    pack_from = stage_path;
  }

  auto packed = dvp::pack_dir(pack_from, *key, out);
  if (!packed) return std::unexpected(fmt::format("打包失败: {}", packed.error().display()));
  return fmt::format(
      "已打包: {} (name={}, version={}, files={}, key_id={}){}\n分发给部署方：.dvp 包 + 同目录 "
      "key_id 的 .pub.json",
      out, packed->name, packed->version, packed->files, kf->key_id, note);
}

}  // namespace cli
