// build-cross: compile one native library per platform with cargo or go, place the
// libraries under native/<tag>/, turn the manifest's entry into a per-platform map and
// pack the application directory through build.
#include "cli/build_cross.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "cli/cli.hpp"
#include "dvp/pack.hpp"
#include "support/io.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace cli {

namespace json = support::json;
using support::IoError;

namespace {

// One row of the platform table. A library is called lib_prefix + base name + lib_suffix; triple
// is cargo's target and part of its output path, goos is the value of GOOS for go, and tag names
// the directory under native/.
struct Platform {
  std::string_view name;
  std::string_view lib_prefix;
  std::string_view lib_suffix;
  std::string_view triple;
  std::string_view tag;
  std::string_view goos;
};

// With base name "demo" the rows give demo.dll, libdemo.so and libdemo.dylib. The names in the
// first column are what --platforms accepts and what become the keys of the manifest's entry map.
constexpr std::array<Platform, 3> kPlatforms = {{
    {"windows", "", ".dll", "x86_64-pc-windows-msvc", "win-x64", "windows"},
    {"linux", "lib", ".so", "x86_64-unknown-linux-gnu", "linux-x64", "linux"},
    {"macos", "lib", ".dylib", "x86_64-apple-darwin", "darwin-x64", "darwin"},
}};

// Shared by all Go builds, so it has to agree with the x86_64 triples and x64 tags above; a row
// for another architecture would need its own value.
constexpr std::string_view kGoArch = "amd64";

// Exact, case-sensitive match: "linux" is found, "Linux" is not. The pointer refers to the
// constant table and stays valid for the whole run.
const Platform* find_platform(std::string_view name) {
  for (const auto& p : kPlatforms)
    if (p.name == name) return &p;
  return nullptr;
}

// A path split the way the parent rule sees it: the root (if any) and the byte ranges of
// its components within the original text.
struct Components {
  // 0 for a relative path, 1 for an absolute one; further leading slashes are skipped as
  // separators.
  std::size_t root_len = 0;
  // Offsets rather than copies, so path_parent can cut the original text and keep its spelling.
  std::vector<std::pair<std::size_t, std::size_t>> parts;  // [begin, end)
};

// "/a//b/" gives root_len 1 and the parts [1,2) and [4,5): repeated and trailing slashes leave no
// empty parts. ".." is kept as an ordinary part.
Components split_components(std::string_view p) {
  Components c;
  if (!p.empty() && p[0] == '/') c.root_len = 1;
  std::size_t i = c.root_len;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    // "." only counts at the very start of a relative path ("./app" differs from "app").
    bool dot = end - i == 1 && p[i] == '.';
    // i is 0 only at the start of a relative path, so "./a/./b" keeps its first dot and drops the
    // second.
    if (!dot || i == 0) c.parts.emplace_back(i, end);
    i = end;
  }
  return c;
}

// Nothing for "", "/" and for paths ending in "..", or made of "." alone; lib_base_name then works
// from the full path. A trailing slash does not matter: "app/" gives "app".
std::optional<std::string> last_name(std::string_view p) {
  auto c = split_components(p);
  if (c.parts.empty()) return std::nullopt;
  auto [b, e] = c.parts.back();
  std::string_view name = p.substr(b, e - b);
  if (name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

// Cargo turns hyphens into underscores when it names a library, so "my-app" has to be looked up as
// "my_app". Go libraries get the same form, as both share one base name.
std::string underscored(std::string_view name) {
  std::string out = support::utf8_lossy(name);
  for (char& ch : out)
    if (ch == '-') ch = '_';
  return out;
}

// A zero-length file counts as not built, so an empty output is neither reused nor packed.
bool non_empty_file(const std::string& path) {
  if (!support::is_regular_file(path)) return false;
  auto size = support::file_size(path);
  return size && *size > 0;
}

// A missing or unreadable file counts as not containing the text; callers see no error.
bool file_contains(const std::string& path, std::string_view needle) {
  if (!support::is_regular_file(path)) return false;
  auto text = support::read_text_file(path);
  return text && text->find(needle) != std::string::npos;
}

// A plain text search, not a parse: the word "cdylib" anywhere in Cargo.toml is enough. Rust is
// tried first, so a directory that fits both is built with cargo.
AppKind detect_kind(const std::string& app) {
  if (file_contains(support::join_path(app, "Cargo.toml"), "cdylib")) return AppKind::Rust;
  std::string main_go = support::join_path(app, "main.go");
  if (support::is_regular_file(support::join_path(app, "go.mod")) &&
      (file_contains(main_go, "c-shared") || file_contains(main_go, "buildmode")))
    return AppKind::Go;
  return AppKind::Unknown;
}

// Looks for a library that already exists before running cargo, and returns it without checking
// its age. To pick up changed sources, the old library has to be removed or rebuilt first.
std::expected<std::string, std::string> rust_step(const std::string& app, const Platform& p,
                                                  const std::string& file_name) {
  auto candidates = rust_candidates(app, p.triple, file_name);
  for (const auto& c : candidates)
    if (non_empty_file(c)) return c;
  auto built = run_cmd(app, "cargo", {"build", "--release", "--target", std::string(p.triple)});
  if (!built) return std::unexpected(built.error());
  // The same list is searched again, because cargo may have written to the application's own
  // target directory or to that of a workspace above it.
  for (const auto& c : candidates)
    if (non_empty_file(c)) return c;
  return std::unexpected(
      fmt::format("cargo build 完成但未找到产物（已尝试 {} 个候选路径）", candidates.size()));
}

// Like rust_step, reuses a non-empty library that is already there. The -o argument is the bare
// file name because go runs inside `app`: for a relative "demo", passing `out` would point at
// demo/demo/libdemo.so.
std::expected<std::string, std::string> go_step(const std::string& app, const Platform& p,
                                                const std::string& file_name) {
  std::string out = support::join_path(app, file_name);
  if (non_empty_file(out)) return out;
  // GOOS/GOARCH go to the child only, so the tool's environment is the same afterwards
  // whichever way the compile ends.
  auto built = run_cmd(app, "go", {"build", "-buildmode=c-shared", "-o", file_name, "."},
                       {{"GOOS", std::string(p.goos)}, {"GOARCH", std::string(kGoArch)}});
  if (!built) return std::unexpected(built.error());
  if (non_empty_file(out)) return out;
  return std::unexpected(fmt::format("go build 完成但未找到产物: {}", out));
}

// Copies each library to native/<tag>/<file_name>, the path ensure_platform_entry writes into the
// manifest, so the two must change together. Stops at the first failure and leaves earlier copies
// in place.
std::expected<void, std::string> place_libraries(const std::string& app,
                                                 const std::vector<PlatformArtifact>& arts) {
  for (const auto& a : arts) {
    std::string dir = support::join_path(support::join_path(app, "native"), a.tag);
    if (auto made = support::create_dir_all(dir); !made)
      return std::unexpected(fmt::format("创建 {} 失败: {}", dir, made.error().display()));
    std::string target = support::join_path(dir, a.file_name);
    if (auto copied = support::copy_file(a.source, target); !copied)
      return std::unexpected(
          fmt::format("复制 {} → {} 失败: {}", a.source, target, copied.error().display()));
  }
  return {};
}

// Only for the message about a top level that is not an object. Null and objects never get here,
// so what is left after the three tests is a number.
std::string_view json_kind_name(const json::Value& v) {
  if (v.is_array()) return "数组";
  if (v.is_string()) return "字符串";
  if (std::holds_alternative<bool>(v.v)) return "布尔值";
  return "数字";
}

// True for an object whose values are all strings. The names are not compared with kPlatforms, and
// an object with no members passes too.
bool is_platform_map(const json::Value* entry) {
  if (entry == nullptr) return false;
  const json::Object* obj = entry->as_object();
  if (obj == nullptr) return false;
  for (const auto& [name, value] : *obj)
    if (!value.is_string()) return false;
  return true;
}

}  // namespace

// The switch has no default, so compilers can warn when a new kind is not handled; Unknown falls
// through to the last return.
std::string_view app_kind_name(AppKind kind) {
  switch (kind) {
    case AppKind::Rust:
      return "Rust";
    case AppKind::Go:
      return "Go";
    case AppKind::Unknown:
      break;
  }
  return "Unknown";
}

// Purely textual: "/a/b" gives "/a", "/a" gives "/", "app" gives "" and "./app" gives ".". Only a
// path without components, "" or "/", has no parent, which is what ends the climb in
// rust_candidates.
std::optional<std::string_view> path_parent(std::string_view path) {
  auto c = split_components(path);
  if (c.parts.empty()) return std::nullopt;
  if (c.parts.size() == 1) return path.substr(0, c.root_len);
  // Cuts at the end of the last part but one, so separators after it go as well: "a//b/" gives
  // "a".
  return path.substr(0, c.parts[c.parts.size() - 2].second);
}

// Cargo puts a workspace's output in the target directory at its root, so up to four parents are
// tried after the application itself, nearest first. "work/app" gives three bases: "work/app",
// "work" and "". A relative path is not followed above the directory it starts from.
std::vector<std::string> rust_candidates(std::string_view app_dir, std::string_view triple,
                                         std::string_view file_name) {
  std::string tail = fmt::format("target/{}/release/{}", triple, file_name);
  std::vector<std::string> out;
  std::optional<std::string_view> base = app_dir;
  for (int i = 0; i < 5 && base; ++i) {
    out.push_back(support::join_path(*base, tail));
    base = path_parent(*base);
  }
  return out;
}

// Uses the last name as typed if there is one, and otherwise works it out from the absolute path:
// "." inside /srv/my-app gives "my_app".
std::expected<std::string, std::string> lib_base_name(std::string_view app_dir) {
  if (auto name = last_name(app_dir)) return underscored(*name);
  std::string abs(app_dir);
  if (abs.empty() || abs[0] != '/') {
    // If the current directory cannot be read, abs stays relative and the check after the loop
    // turns it into an error.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) abs = support::join_path(cwd.string(), abs);
  }
  // Lexical normalisation: symbolic links are not resolved, as with the name as typed.
  std::vector<std::string_view> stack;
  // Each piece is pushed and ".." pops one, so "/work/app/.." leaves only "work". At the root ".."
  // has nothing to pop and is ignored.
  std::string_view rest = abs;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(piece);
  }
  if (abs.empty() || abs[0] != '/' || stack.empty())
    return std::unexpected(
        fmt::format("无法从应用目录 {} 确定库文件名（路径没有末尾名称）", app_dir));
  return underscored(stack.back());
}

// Tells a program that could not be started, reported with its errno, from one that ran and
// failed, reported with both output streams. The exit reads Some(101) for a normal exit with that
// code and None otherwise. On success the result is the standard output.
std::expected<std::string, std::string> run_cmd(
    const std::string& dir, const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_set) {
  auto r = support::run_process(program, args, dir, env_set);
  if (!r.started)
    return std::unexpected(
        fmt::format("启动 {} 失败: {}", program, IoError::from_errno(r.start_errno).display()));
  if (!r.success()) {
    std::string exit = r.exited ? fmt::format("Some({})", r.exit_code) : std::string("None");
    return std::unexpected(fmt::format("{} {} 失败（exit={}）:\nstdout: {}\nstderr: {}", program,
                                       fmt::join(args, " "), exit, support::utf8_lossy(r.out),
                                       support::utf8_lossy(r.err)));
  }
  return support::utf8_lossy(r.out);
}

// Returns false and leaves the file alone if entry is already a platform map, true once it has
// been rewritten. Other top-level members are kept.
std::expected<bool, std::string> ensure_platform_entry(const std::string& app_dir,
                                                       const std::vector<PlatformArtifact>& arts) {
  std::string path = support::join_path(app_dir, "manifest.json");
  auto text = support::read_text_file(path);
  if (!text)
    return std::unexpected(fmt::format("读取 manifest.json 失败: {}", text.error().display()));
  auto doc = json::parse(*text);
  if (!doc)
    return std::unexpected(fmt::format("manifest.json 解析失败: {}", doc.error().display()));

  if (is_platform_map(doc->find("entry"))) return false;
  // A document that is just null is treated as an empty object, so entry can still be added to it.
  if (doc->is_null()) doc->v = json::Object{};
  json::Object* top = doc->as_object();
  if (top == nullptr)
    return std::unexpected(fmt::format("manifest.json 顶层是{}而不是 JSON 对象，无法写入 entry",
                                       json_kind_name(*doc)));

  // Built from nothing, so an old string or list entry is replaced as a whole. For linux and base
  // name "demo" the member is "linux": "./native/linux-x64/libdemo.so".
  json::Object entry;
  for (const auto& a : arts)
    json::set_sorted(entry, a.platform, fmt::format("./native/{}/{}", a.tag, a.file_name));
  json::set_sorted(*top, "entry", std::move(entry));
  std::string bytes = json::write_pretty(*doc);

  // Write through a symbolic link to the file it names, and keep that file's permission
  // bits exactly (the temporary file is created under the umask, so set them afterwards).
  std::string target = path;
  // realpath allocates the result, which is freed once copied. If it fails, target keeps the plain
  // path and the stat below reports the problem.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat st;
  if (::stat(target.c_str(), &st) != 0)
    return std::unexpected(
        fmt::format("写回 manifest.json 失败: {}", IoError::from_errno(errno).display()));
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
  mode_t mode = st.st_mode & 07777;
  if (auto w = support::write_file_atomic(target, bytes, mode); !w)
    return std::unexpected(fmt::format("写回 manifest.json 失败: {}", w.error().display()));
  // With a umask of 022, a file of mode 0664 would be created as 0644; this puts back the group's
  // write bit.
  if (::chmod(target.c_str(), mode) != 0)
    return std::unexpected(
        fmt::format("写回 manifest.json 失败: {}", IoError::from_errno(errno).display()));
  return true;
}

namespace {

constexpr std::string_view kBuildCrossUsage =
    "用法: dravik-cli build-cross <应用目录> --key <signing.json> [--out <包.dvp>] "
    "[--platforms <平台列表>]";

// Separates a missing directory from one of no supported kind, so callers past this point only see
// Rust or Go.
std::expected<AppKind, std::string> detect_app(const std::string& app) {
  if (!support::is_dir(app)) return std::unexpected(fmt::format("应用目录不存在: {}", app));
  AppKind kind = detect_kind(app);
  if (kind == AppKind::Unknown)
    return std::unexpected(fmt::format(
        "无法识别应用类型: {}\n  支持: Rust（Cargo.toml 含 cdylib）/ Go（go.mod + main.go 含 "
        "c-shared）",
        app));
  return kind;
}

// One library per listed platform, in list order. Each name is checked as it comes up,
// so an unknown platform after a good one fails only after that one has compiled.
std::expected<std::vector<PlatformArtifact>, std::string> compile_platforms(const std::string& app,
                                                                            AppKind kind,
                                                                            std::string_view list) {
  std::optional<std::string> base;
  std::vector<PlatformArtifact> arts;
  std::string_view rest = list;
  // `more` is settled before the piece is used, so the last piece is still handled. Spaces around
  // names are trimmed, but an empty piece is not skipped: "linux," compiles linux and then fails
  // on the empty name.
  for (bool more = true; more;) {
    std::size_t comma = rest.find(',');
    std::string_view piece = support::trim_ws(rest.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) rest.remove_prefix(comma + 1);

    const Platform* p = find_platform(piece);
    if (p == nullptr)
      return std::unexpected(fmt::format("不支持的平台: {}（支持 windows/linux/macos）", piece));
    // Worked out once, after the first platform name has been accepted, and then shared by the
    // whole list.
    if (!base) {
      auto b = lib_base_name(app);
      if (!b) return std::unexpected(b.error());
      base = std::move(*b);
    }
    std::string file_name = fmt::format("{}{}{}", p->lib_prefix, *base, p->lib_suffix);
    auto source =
        kind == AppKind::Rust ? rust_step(app, *p, file_name) : go_step(app, *p, file_name);
    if (!source) return std::unexpected(source.error());
    arts.push_back({std::string(p->name), std::string(p->tag), file_name, std::move(*source)});
  }
  return arts;
}

// The build command's own arguments for packing the application directory.
std::vector<std::string> build_args_of(Args args, const std::string& app, const std::string& key) {
  // Only --out is carried over; other options given to build-cross do not reach build.
  std::vector<std::string> out = {app, "--key", key};
  if (auto o = flag(args, "--out")) {
    out.push_back("--out");
    out.push_back(*o);
  }
  return out;
}

// Doubled braces in the format string print as single ones. The closing lines show where each
// library was found, not its copy under native/.
std::string cross_summary(AppKind kind, const std::vector<PlatformArtifact>& arts, bool rewritten,
                          const std::string& report) {
  std::string summary = fmt::format(
      "交叉编译完成（{}）:\n  产物 {} 个 → native/{{win-x64,linux-x64}}/\n  manifest.json entry "
      "{}为平台映射\n{}",
      app_kind_name(kind), arts.size(), rewritten ? "已自动更新" : "已是", report);
  for (const auto& a : arts) summary += fmt::format("\n  {} → {}", a.platform, a.source);
  return summary;
}

}  // namespace

// Compiles, places the libraries, updates the manifest and then packs. The manifest has to be
// rewritten before cmd_build runs, since the package is made from the directory as it stands at
// that moment.
CmdResult cmd_build_cross(Args args) {
  auto app = positional(args);
  if (!app) return std::unexpected(fmt::format("{}\n\n{}", kBuildCrossUsage, kHelpText));
  auto key = flag(args, "--key");
  if (!key) return std::unexpected(std::string("缺少 --key <signing.json>"));
  auto kind = detect_app(*app);
  if (!kind) return std::unexpected(kind.error());
  // Before anything is compiled or written into the application directory; the packing
  // at the end would meet either failure only then.
  if (auto found = private_key_in(*app, *key)) return std::unexpected(private_key_message(*found));
  if (auto when = dvp::signing_time(); !when)
    return std::unexpected(fmt::format("打包失败: {}", when.error().display()));
  // The whole list is compiled before anything is placed, so a failed compile leaves native/ and
  // the manifest as they were.
  auto arts = compile_platforms(*app, *kind, flag(args, "--platforms").value_or("windows,linux"));
  if (!arts) return std::unexpected(arts.error());
  if (auto placed = place_libraries(*app, *arts); !placed) return std::unexpected(placed.error());
  auto rewritten = ensure_platform_entry(*app, *arts);
  if (!rewritten) return std::unexpected(rewritten.error());
  auto report = cmd_build(build_args_of(args, *app, *key));
  // The packing error is passed on unchanged. The placed libraries and the rewritten manifest
  // remain, so a second run finds the entry already in map form.
  if (!report) return report;
  return cross_summary(*kind, *arts, *rewritten, *report);
}

}  // namespace cli
