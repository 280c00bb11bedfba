// build: prove the signing key, choose the output, optionally strip a staged copy, pack.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "cli/cli.hpp"
#include "dvp/format.hpp"
#include "dvp/pack.hpp"
#include "dvp/sign.hpp"
#include "support/file.hpp"
#include "support/io.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/walk.hpp"

namespace cli {

namespace {

constexpr std::string_view kBuildUsage =
    "用法: dravik-cli build <产物目录> --key <signing.json> [--out <包.dvp>] [--strip]";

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
  return support::join_path(temp_dir(), fmt::format("dravik-cli-strip-{}-{}", nanos, ::getpid()));
}

// --out as given, else <name>-<version>.dvp (or <name>.dvp) from the manifest.
std::expected<std::string, std::string> output_path(Args args, const std::string& dir) {
  if (auto o = flag(args, "--out")) return *o;
  auto bytes = support::read_file(support::join_path(dir, "manifest.json"));
  if (!bytes) return std::unexpected(fmt::format("读取清单失败: {}", bytes.error().display()));
  auto m = dvp::DvpManifest::parse(*bytes);
  if (!m) return std::unexpected(m.error().display());
  return (m->version.empty() ? m->name : m->name + "-" + m->version) + ".dvp";
}

std::expected<std::string, std::string> find_strip_tool() {
  for (const char* tool : {"llvm-strip", "strip"})
    if (tool_works(tool)) return std::string(tool);
  return std::unexpected(std::string(
      "指定了 --strip 但未找到 strip 工具（llvm-strip 或 strip）；请安装 LLVM/binutils，或去掉 "
      "--strip 直接打包"));
}

// Puts the artifact directory's own copy of a library back in the stage, over whatever a
// failed strip run left there: a tool may fail half way through rewriting the file.
std::expected<void, std::string> restore_library(const std::string& source,
                                                 const std::string& staged) {
  auto fail = [&](const support::IoError& e) {
    return std::unexpected(
        fmt::format("复制 {} 失败: {}", support::utf8_lossy(source), e.display()));
  };
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT)
    return fail(support::IoError::from_errno(errno));
  const std::size_t slash = staged.rfind('/');
  auto dir = support::open_dir_at(AT_FDCWD, staged.substr(0, slash));
  if (!dir) return fail(dir.error());
  support::NewTree tree(dir->get());
  if (auto r = support::copy_file_new(source, tree, staged.substr(slash + 1)); !r)
    return fail(r.error());
  return {};
}

// Strips every native library of the staged copy of `dir` in place; the report's note
// line. A library the tool fails on is packed as it is in `dir`.
std::expected<std::string, std::string> strip_libraries(const std::string& tool,
                                                        const std::string& stage,
                                                        const std::string& dir) {
  std::uint64_t total = 0, ok = 0, failed = 0, before = 0, after = 0;
  for (const auto& lib : native_binaries(stage)) {
    ++total;
    std::uint64_t size0 = size_or_zero(lib);
    if (support::run_process(tool, {"--strip-unneeded", lib}).success()) {
      ++ok;
      before += size0;
      after += size_or_zero(lib);
    } else {
      ++failed;
      // The walk of the stage gives each library's path below it, as in `dir`.
      const std::string source = support::join_path(dir, lib.substr(stage.size() + 1));
      if (auto r = restore_library(source, lib); !r) return std::unexpected(r.error());
    }
  }
  std::string note = fmt::format("\nstrip({}): {}/{} 个原生产物已去符号（{} KB → {} KB）", tool, ok,
                                 total, before / 1024, after / 1024);
  if (failed > 0) note += fmt::format("；{} 个 strip 失败已保留原样", failed);
  return note;
}

// A stripped copy of the artifact directory, removed when the value goes.
struct StrippedStage {
  std::unique_ptr<support::TreeRemover> dir;
  std::string note;
};

// Copies the tree `src` into the open directory `dst`. Everything in the copy is created
// new, relative to `dst`: a name that is already there is a failure, and no link in the
// copy is followed.
std::expected<void, std::string> copy_into(const std::string& src, int dst) {
  using Step = std::expected<void, std::string>;
  // Walk paths all begin with `src`; the same tail below `dst` is the copy's path.
  auto rel = [&](const std::string& path) {
    std::string_view tail = std::string_view(path).substr(src.size());
    while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
    return tail;
  };
  support::NewTree tree(dst);
  support::TreeVisitor<std::string> visitor;
  visitor.enter = [&](const std::string& dir) -> Step {
    if (auto made = tree.make_dirs(rel(dir)); !made)
      return std::unexpected(fmt::format("创建暂存目录失败: {}", made.error().display()));
    return {};
  };
  visitor.unlisted = [](const std::string& dir, const support::IoError& e) -> Step {
    return std::unexpected(fmt::format("读取 {} 失败: {}", support::utf8_lossy(dir), e.display()));
  };
  visitor.file = [&](const support::TreeEntry& e) -> Step {
    if (auto r = support::copy_file_new(e.path, tree, rel(e.path)); !r)
      return std::unexpected(
          fmt::format("复制 {} 失败: {}", support::utf8_lossy(e.path), r.error().display()));
    return {};
  };
  return support::walk_tree(src, support::ListOrder::AsListed, visitor);
}

std::expected<StrippedStage, std::string> strip_into_stage(const std::string& dir,
                                                           const std::string& tool) {
  // Only this user may enter it, whatever the umask, so nobody can swap a library
  // between the copy and the packing; a name already taken is not used.
  std::string path = stage_dir_path();
  // The remover is allocated before the directory is made, and takes it over without
  // allocating: once it exists, nothing can fail before it is the remover's to remove.
  auto stage = std::make_unique<support::TreeRemover>(std::string());
  support::RemoveOnInterrupt removal;
  auto made = support::make_private_dir(path, &removal);
  if (!made) return std::unexpected(fmt::format("创建暂存目录失败: {}", made.error().display()));
  // Removed on every path from here, a half-filled copy included, and by an interrupt.
  stage->path = std::move(path);
  stage->removal = std::move(removal);
  if (auto copied = copy_into(dir, made->get()); !copied) return std::unexpected(copied.error());
  auto note = strip_libraries(tool, stage->path, dir);
  if (!note) return std::unexpected(note.error());
  return StrippedStage{std::move(stage), std::move(*note)};
}

bool names_signing_key(std::string_view package_path) {
  constexpr std::string_view kSuffix = ".signing.json";
  const std::string lower = support::to_lower_ascii(package_path);
  return lower.size() >= kSuffix.size() &&
         lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

std::optional<std::string> private_key_in(const std::string& dir, const std::string& key_path) {
  struct stat key_st;
  const bool have_key = ::stat(key_path.c_str(), &key_st) == 0;
  dvp::FileList files;
  // A walk that fails is not reported here: packing meets the same failure in its turn.
  (void)dvp::collect_files(dir, dir, files);
  std::sort(files.begin(), files.end());
  for (const auto& [package_path, source] : files) {
    if (names_signing_key(package_path)) return package_path;
    struct stat st;
    if (have_key && ::stat(source.c_str(), &st) == 0 && st.st_dev == key_st.st_dev &&
        st.st_ino == key_st.st_ino)
      return package_path;
  }
  return std::nullopt;
}

std::string private_key_message(std::string_view package_path) {
  return fmt::format(
      "打包失败: {}",
      dvp::DvpError::format(fmt::format("产物目录含私钥文件 {}，私钥不得随包分发", package_path))
          .display());
}

std::expected<void, std::string> copy_dir(const std::string& src, const std::string& dst) {
  if (auto made = support::create_dir_all(dst); !made)
    return std::unexpected(fmt::format("创建暂存目录失败: {}", made.error().display()));
  auto dir = support::open_dir_at(AT_FDCWD, dst);
  if (!dir) return std::unexpected(fmt::format("创建暂存目录失败: {}", dir.error().display()));
  return copy_into(src, dir->get());
}

std::vector<std::string> native_binaries(const std::string& dir) {
  std::vector<std::filesystem::path> found;
  support::TreeVisitor<std::monostate> visitor;
  visitor.file = [&](const support::TreeEntry& e) -> std::expected<void, std::monostate> {
    if (is_native_library(e.name)) found.emplace_back(e.path);
    return {};
  };
  (void)support::walk_tree(dir, support::ListOrder::AsListed, visitor);
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& p : found) out.push_back(p.string());
  return out;
}

CmdResult cmd_build(Args args) {
  auto dir = positional(args);
  if (!dir) return std::unexpected(fmt::format("{}\n\n{}", kBuildUsage, kHelpText));
  auto key_path = flag(args, "--key");
  if (!key_path) return std::unexpected(std::string("缺少 --key <signing.json>"));
  if (!support::is_regular_file(support::join_path(*dir, "manifest.json")))
    return std::unexpected(fmt::format("{} 下缺少 manifest.json", *dir));
  auto signer = load_key_file(*key_path, dvp::KeyUse::Sign);
  if (!signer) return std::unexpected(signer.error());
  auto out = output_path(args, *dir);
  if (!out) return std::unexpected(out.error());

  std::optional<std::string> tool;
  if (has_switch(args, "--strip")) {
    auto found = find_strip_tool();
    if (!found) return std::unexpected(found.error());
    tool = std::move(*found);
  }
  // The last checks before anything is written: neither the staging copy nor the package
  // may carry the secret, and the signing time must be known.
  if (auto found = private_key_in(*dir, *key_path))
    return std::unexpected(private_key_message(*found));
  if (auto when = dvp::signing_time(); !when)
    return std::unexpected(fmt::format("打包失败: {}", when.error().display()));
  std::optional<StrippedStage> stage;
  if (tool) {
    auto staged = strip_into_stage(*dir, *tool);
    if (!staged) return std::unexpected(staged.error());
    stage = std::move(*staged);
  }
  const std::string& pack_from = stage ? stage->dir->path : *dir;

  auto packed = dvp::pack_dir(pack_from, *signer->signing_key, *out, settings_from_env());
  if (!packed) return std::unexpected(fmt::format("打包失败: {}", packed.error().display()));
  return fmt::format(
      "已打包: {} (name={}, version={}, files={}, key_id={}){}\n分发给部署方：.dvp 包 + 同目录 "
      "key_id 的 .pub.json",
      *out, packed->name, packed->version, packed->files, signer->record.key_id,
      stage ? stage->note : std::string());
}

}  // namespace cli
