// build-cross through the real executable. Stand-in cargo/go scripts on PATH drive every
// branch and log each call; the installed cargo and go build real linux libraries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include "cli/cli.hpp"
#include "e2e/harness.hpp"
#include "support/json.hpp"

namespace {

using e2e::Outcome;
using e2e::Sandbox;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Held as a std::string so that the expected usage text can be built with plain + concatenation.
const std::string kHelp(cli::kHelpText);
const std::string kWin = "x86_64-pc-windows-msvc";
const std::string kLinux = "x86_64-unknown-linux-gnu";
const std::string kMac = "x86_64-apple-darwin";
// Most tests here pass a key file that does not exist, which makes this error a useful stopping
// point: it is reported after compiling, placing the libraries and rewriting manifest.json, but
// before a package is written. A run that ends with it has completed the cross-build steps.
const std::string kNoKey = "读取 nokey.json 失败: No such file or directory (os error 2)";
// The entry is a plain string, so a successful run has to replace it. A test that finds these
// exact bytes afterwards has shown that the rewrite did not happen.
const std::string kManifest = R"({"name": "app", "version": "1.0.0", "entry": "./bin/app.dll"})";
// What kManifest turns into when both windows and linux are built: keys sorted, two-space indent,
// no newline at the end. The comparison is byte for byte, so a change to the JSON writer's layout
// shows up here.
const std::string kEntryMap =
    "{\n  \"entry\": {\n    \"linux\": \"./native/linux-x64/libapp.so\",\n"
    "    \"windows\": \"./native/win-x64/app.dll\"\n  },\n  \"name\": \"app\",\n"
    "  \"version\": \"1.0.0\"\n}";

// The piece is expected after trimming, so " freebsd " is reported as "freebsd", and an empty
// piece leaves nothing between the colon and the bracket.
std::string unsupported(const std::string& piece) {
  return "不支持的平台: " + piece + "（支持 windows/linux/macos）";
}
// The log line expected from the cargo script. It must match the format in prologue() exactly.
// GOOS and GOARCH are expected as "unset", which also checks that the variables meant for go do
// not reach cargo.
std::string cargo_call(const std::string& triple, const std::string& cwd = "app") {
  return "cargo build --release --target " + triple + " cwd=" + cwd + " GOOS=unset GOARCH=unset";
}
// The log line expected from the go script. The library is a bare file name because go runs inside
// the application directory, so -o is relative to `cwd`.
std::string go_call(const std::string& lib, const std::string& goos,
                    const std::string& cwd = "app") {
  return "go build -buildmode=c-shared -o " + lib + " . cwd=" + cwd + " GOOS=" + goos +
         " GOARCH=amd64";
}

using e2e::expect_failure;

// A sandbox whose compilers never see a GOOS/GOARCH from the test's own environment.
struct CrossBox : Sandbox {
  // Without this, a GOOS exported in the developer's shell would appear in the log, and
  // comparisons with cargo_call(), which expects "unset", would fail.
  CrossBox() {
    unset_env("GOOS");
    unset_env("GOARCH");
  }

  // Shell prologue of a stand-in compiler: one log line with its arguments, its working
  // directory (relative to the sandbox), GOOS and GOARCH.
  std::string prologue(const std::string& tool) const {
    // The script uses pwd -P, which resolves symbolic links, so the root has to be canonical too.
    // Otherwise the prefix would not be stripped when the temporary directory is reached through a
    // link, and absolute paths would be logged.
    std::string r = fs::canonical(root()).string();
    // With root /tmp/s, a call from /tmp/s/app becomes "/app" and then "app"; a call from the root
    // itself becomes empty and then ".". ${GOOS-unset} has no colon, so a variable that is set but
    // empty is logged as empty rather than as unset. The log path is absolute because each
    // compiler may run in a different directory.
    return "#!/bin/sh\nd=$(pwd -P)\nd=${d#" + r + "}\nd=${d#/}\n[ -n \"$d\" ] || d=.\n" +
           "printf '%s cwd=%s GOOS=%s GOARCH=%s\\n' \"" + tool +
           " $*\" \"$d\" \"${GOOS-unset}\" \"${GOARCH-unset}\" >> '" + r + "/compile.log'\n";
  }
  // A cargo that leaves "cargo built <file>" at <where>/target/<triple>/release/<file>,
  // `where` relative to the directory it runs in.
  void fake_cargo(const std::string& base, const std::string& where = ".") const {
    // $4 is the triple in "build --release --target <triple>". With base my_lib, the Windows
    // triple gives my_lib.dll and the Linux one libmy_lib.so. An unknown triple exits with 99, so
    // a wrong argument order ends as a compile failure instead of a misplaced file.
    script("cargo", prologue("cargo") + "case \"$4\" in\n  " + kWin + ") f=" + base +
                        ".dll ;;\n  " + kLinux + ") f=lib" + base + ".so ;;\n  " + kMac +
                        ") f=lib" + base + ".dylib ;;\n  *) exit 99 ;;\nesac\nmkdir -p \"" + where +
                        "/target/$4/release\"\nprintf 'cargo built %s\\n' \"$f\" > \"" + where +
                        "/target/$4/release/$f\"\n");
  }
  // A go that writes "go built <file> for <GOOS>/<GOARCH>" to its -o path.
  void fake_go() const {
    script("go", prologue("go") +
                     "printf 'go built %s for %s/%s\\n' \"$4\" \"$GOOS\" \"$GOARCH\" > \"$4\"\n");
  }
  // A compiler that logs its call and then runs `body`.
  void failing(const std::string& tool, const std::string& body) const {
    // The body decides the exit status, so this also serves for a compiler that succeeds but
    // leaves no library: "exit 0" is such a body.
    script(tool, prologue(tool) + body);
  }

  // A minimal Cargo.toml is enough because the scripted cargo does not read it; only the word
  // cdylib matters for recognising the application as Rust.
  void rust_app(const std::string& dir, const std::string& manifest = kManifest) const {
    write(dir + "/Cargo.toml", "[lib]\ncrate-type = [\"cdylib\"]\n");
    write(dir + "/manifest.json", manifest);
  }
  // The word c-shared sits in a comment of main.go, next to a go.mod; together they make the
  // directory count as a Go application.
  void go_app(const std::string& dir, const std::string& manifest = kManifest) const {
    write(dir + "/go.mod", "module app\n\ngo 1.19\n");
    write(dir + "/main.go", "// go build -buildmode=c-shared\npackage main\n");
    write(dir + "/manifest.json", manifest);
  }

  // One element per compiler call, in the order the calls were made, so comparing the whole vector
  // checks number, order, arguments and working directory at once.
  Strings calls() const {
    Strings out;
    std::istringstream in(read("compile.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool exists(const std::string& rel) const { return fs::exists(path(rel)); }
};

// Both paths are relative to the sandbox root, which is the form in which they are passed on the
// command line and quoted back in messages.
struct Key {
  std::string id;
  std::string signing;
  std::string pub;
};

// Generates a real key pair through the executable and derives both file names from the printed
// id. ASSERT macros need a void function, so a failure is recorded with ADD_FAILURE and an empty
// Key is returned; the calling test goes on and fails further down as well.
Key make_key(const Sandbox& sb) {
  auto o = sb.run({"keygen", "--out", "keys"});
  std::smatch m;
  // The newline after the sixteen hex digits ties the match to the end of the line, so a longer id
  // would not be accepted in part.
  static const std::regex re("key_id=([0-9a-f]{16})\n");
  if (o.status != 0 || !std::regex_search(o.out, m, re)) {
    ADD_FAILURE() << "keygen failed: " << o.err;
    return {};
  }
  return {m[1], "keys/" + m[1].str() + ".signing.json", "keys/" + m[1].str() + ".pub.json"};
}

// `files` does not count manifest.json. Callers either work the number out by hand or take it from
// packed_files().
std::string build_report(const std::string& out, const std::string& name,
                         const std::string& version, std::size_t files, const std::string& id) {
  return "已打包: " + out + " (name=" + name + ", version=" + version +
         ", files=" + std::to_string(files) + ", key_id=" + id +
         ")\n分发给部署方：.dvp 包 + 同目录 key_id 的 .pub.json";
}

// `count` is the number of platforms asked for, with repeats included, not the number of compiles.
// The native/{win-x64,linux-x64} part is fixed text and is expected even when only linux was
// built.
std::string summary_head(const std::string& kind, std::size_t count, bool rewritten) {
  return "交叉编译完成（" + kind + "）:\n  产物 " + std::to_string(count) +
         " 个 → native/{win-x64,linux-x64}/\n  manifest.json entry " +
         (rewritten ? "已自动更新" : "已是") + "为平台映射\n";
}

// All cases share one sandbox, and the compilers and the "app" project in it would work if a run
// got that far. The checks after the loop therefore cover the whole table: a single compile in any
// case would leave compile.log behind.
TEST(BuildCrossArgs, RefusedBeforeAnyCompile) {
  CrossBox sb;
  sb.fake_cargo("app");
  sb.fake_go();
  sb.rust_app("app");
  fs::create_directories(sb.path("plain"));
  sb.write("file.txt", "x");
  // Each of the directories from here on misses recognition by one detail: another crate type,
  // upper case, an invalid byte after the right word, a Cargo.toml that is itself a directory,
  // go.mod or main.go alone, or a main.go without either keyword.
  sb.write("no-cdylib/Cargo.toml", "[lib]\ncrate-type = [\"dylib\"]\n");
  sb.write("upper/Cargo.toml", "crate-type = [\"CDYLIB\"]\n");
  sb.write("not-utf8/Cargo.toml", "crate-type = [\"cdylib\"] \xff\n");
  fs::create_directories(sb.path("cargo-dir/Cargo.toml/cdylib"));
  sb.write("go-only-mod/go.mod", "module x\n");
  sb.write("go-only-main/main.go", "// -buildmode=c-shared\n");
  sb.write("go-plain/go.mod", "module x\n");
  sb.write("go-plain/main.go", "package main // shared library\n");

  const std::string usage =
      "用法: dravik-cli build-cross <应用目录> --key <signing.json> [--out <包.dvp>] "
      "[--platforms <平台列表>]\n\n" +
      kHelp;
  // The directory is echoed as typed, so "go-plain/" keeps its slash in the message.
  auto unknown = [](const std::string& dir) {
    return "无法识别应用类型: " + dir +
           "\n  支持: Rust（Cargo.toml 含 cdylib）/ Go（go.mod + main.go 含 c-shared）";
  };
  struct Case {
    Strings args;
    std::string message;
  };
  // The order of the checks can be read from the table: usage when no directory is given, then the
  // missing --key, then the directory, then its kind. In "--key k.json app" the first argument
  // without a dash is k.json, so that is the name expected in the message.
  const Case cases[] = {
      {{"build-cross"}, usage},
      {{"build-cross", "--platforms", "-x"}, usage},
      {{"build-cross", "app"}, "缺少 --key <signing.json>"},
      {{"build-cross", "app", "--key"}, "缺少 --key <signing.json>"},
      {{"build-cross", "--key", "k.json", "app"}, "应用目录不存在: k.json"},
      {{"build-cross", "missing", "--key", "k"}, "应用目录不存在: missing"},
      {{"build-cross", "", "--key", "k"}, "应用目录不存在: "},
      {{"build-cross", "file.txt", "--key", "k"}, "应用目录不存在: file.txt"},
      {{"build-cross", "plain", "--key", "k"}, unknown("plain")},
      {{"build-cross", "no-cdylib", "--key", "k"}, unknown("no-cdylib")},
      {{"build-cross", "upper", "--key", "k"}, unknown("upper")},
      {{"build-cross", "not-utf8", "--key", "k"}, unknown("not-utf8")},
      {{"build-cross", "cargo-dir", "--key", "k"}, unknown("cargo-dir")},
      {{"build-cross", "go-only-mod", "--key", "k"}, unknown("go-only-mod")},
      {{"build-cross", "go-only-main", "--key", "k"}, unknown("go-only-main")},
      {{"build-cross", "go-plain/", "--key", "k"}, unknown("go-plain/")},
      // The platform list is only looked at after the kind is known.
      {{"build-cross", "plain", "--key", "k", "--platforms", "bogus"}, unknown("plain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    expect_failure(sb.run(c.args), c.message);
  }
  EXPECT_FALSE(sb.exists("compile.log"));
  EXPECT_FALSE(sb.exists("app/native"));
}

// The directory to be packed is checked for a private key before anything is compiled.
TEST(BuildCrossArgs, PrivateKeyRefusedBeforeAnyCompile) {
  CrossBox sb;
  sb.fake_cargo("app");
  sb.rust_app("app");
  const Key key = make_key(sb);
  // The hard link gives the signing key a name that reveals nothing, so the refusal cannot depend
  // on the file name.
  fs::create_hard_link(sb.path(key.signing), sb.path("app/secret"));
  expect_failure(sb.run({"build-cross", "app", "--key", key.signing}),
                 "打包失败: 包格式错误: 产物目录含私钥文件 secret，私钥不得随包分发");
  fs::remove(sb.path("app/secret"));
  // The reverse case: harmless content, but a name ending in .SIGNING.json, in a subdirectory and
  // in upper case. The key argument is a missing file, so getting this message instead of kNoKey
  // shows that the directory is checked before the key is read.
  sb.write("app/keys/x.SIGNING.json", "{}");
  expect_failure(sb.run({"build-cross", "app", "--key", "nokey.json"}),
                 "打包失败: 包格式错误: 产物目录含私钥文件 keys/x.SIGNING.json，私钥不得随包分发");
  EXPECT_FALSE(sb.exists("compile.log"));
  EXPECT_FALSE(sb.exists("app/native"));
  EXPECT_EQ(sb.read("app/manifest.json"), kManifest);
}

// SOURCE_DATE_EPOCH is checked before anything is compiled, copied or rewritten, and a good
// one is the package's signing time.
TEST(BuildCrossArgs, SourceDateEpochCheckedBeforeAnyCompile) {
  CrossBox sb;
  sb.fake_cargo("app");
  sb.rust_app("app");
  const Key key = make_key(sb);
  // A valid number with one trailing character, which a parser that stops at the first non-digit
  // would accept.
  sb.set_env("SOURCE_DATE_EPOCH", "1700000000x");
  expect_failure(sb.run({"build-cross", "app", "--key", key.signing}),
                 "打包失败: 包格式错误: SOURCE_DATE_EPOCH 无效: 1700000000x");
  EXPECT_FALSE(sb.exists("compile.log"));
  EXPECT_FALSE(sb.exists("app/native"));
  EXPECT_FALSE(sb.exists("app-1.0.0.dvp"));
  EXPECT_EQ(sb.read("app/manifest.json"), kManifest);

  // The same sandbox and key now succeed, so the variable's value was the only thing that stopped
  // the first run.
  sb.set_env("SOURCE_DATE_EPOCH", "1700000000");
  const Outcome o = sb.run({"build-cross", "app", "--key", key.signing, "--out", "p.dvp"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::string sig;
  for (const auto& [name, data] : test::read_entries(sb.path("p.dvp").string()))
    if (name == "signature.json") sig = data;
  // The surrounding newline, indent and comma make this match the whole member, not just a number
  // that begins with the same digits.
  EXPECT_NE(sig.find("\n  \"signed_at\": 1700000000,\n"), std::string::npos) << sig;
}

// Checks which compiler is chosen. A Cargo.toml with cdylib wins over a Go program; one without it
// falls through to Go; and for main.go either "buildmode" or "c-shared" is enough.
TEST(BuildCrossKind, RustWinsAndEitherGoWordCounts) {
  struct Case {
    std::string name;
    std::string cargo_toml;  // empty: no Cargo.toml
    std::string main_go;     // empty: no go program
    std::string call;
  };
  const Case cases[] = {
      {"both", "crate-type = [\"cdylib\"]", "// -buildmode=c-shared", cargo_call(kLinux)},
      {"buildmode only", "", "// go build -buildmode=pie", go_call("libapp.so", "linux")},
      {"c-shared only", "", "// c-shared library", go_call("libapp.so", "linux")},
      {"rust without cdylib", "crate-type = [\"rlib\"]", "// c-shared",
       go_call("libapp.so", "linux")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrossBox sb;
    // Both compilers are available in each case, so a wrong choice would succeed quietly and is
    // caught only by the logged call.
    sb.fake_cargo("app");
    sb.fake_go();
    sb.write("app/manifest.json", kManifest);
    if (!c.cargo_toml.empty()) sb.write("app/Cargo.toml", c.cargo_toml);
    if (!c.main_go.empty()) {
      sb.write("app/go.mod", "module app\n");
      sb.write("app/main.go", c.main_go + "\npackage main\n");
    }
    // Limited to one platform so that exactly one call is expected.
    expect_failure(sb.run({"build-cross", "app", "--key", "nokey.json", "--platforms", "linux"}),
                   kNoKey);
    EXPECT_EQ(sb.calls(), Strings{c.call});
  }
}

TEST(BuildCrossPlatforms, ListIsSplitTrimmedAndCheckedInOrder) {
  struct Case {
    std::string name;
    Strings extra;  // arguments after "app --key nokey.json"
    Strings calls;  // compiles in order
    std::string error;
    Strings placed;  // files under app/native after the run
  };
  // Directories carry a trailing slash. The same list is expected whether windows or linux was
  // compiled first, so it says nothing about build order; `calls` does that.
  const Strings both = {"linux-x64/", "linux-x64/libapp.so", "win-x64/", "win-x64/app.dll"};
  // Each piece is checked when its turn comes, not up front. "windows,linux," splits into
  // "windows", "linux" and "", so two compiles run before the empty piece is refused, and nothing
  // is placed. "linux, freebsd ,windows" stops after one. The white space case uses U+3000 and
  // U+00A0 beside tab and newline, so trimming has to go beyond ASCII.
  const Case cases[] = {
      {"absent", {}, {cargo_call(kWin), cargo_call(kLinux)}, kNoKey, both},
      {"option without value",
       {"--platforms"},
       {cargo_call(kWin), cargo_call(kLinux)},
       kNoKey,
       both},
      {"space after comma",
       {"--platforms", "windows, linux"},
       {cargo_call(kWin), cargo_call(kLinux)},
       kNoKey,
       both},
      {"unicode white space",
       {"--platforms", "\t linux\xE3\x80\x80,\xC2\xA0windows\n"},
       {cargo_call(kLinux), cargo_call(kWin)},
       kNoKey,
       both},
      {"macos",
       {"--platforms", "macos"},
       {cargo_call(kMac)},
       kNoKey,
       {"darwin-x64/", "darwin-x64/libapp.dylib"}},
      {"repeat builds once",
       {"--platforms", "linux,linux"},
       {cargo_call(kLinux)},
       kNoKey,
       {"linux-x64/", "linux-x64/libapp.so"}},
      {"trailing comma",
       {"--platforms", "windows,linux,"},
       {cargo_call(kWin), cargo_call(kLinux)},
       unsupported(""),
       {}},
      {"empty inner piece",
       {"--platforms", "windows,,linux"},
       {cargo_call(kWin)},
       unsupported(""),
       {}},
      {"empty value", {"--platforms", ""}, {}, unsupported(""), {}},
      {"wrong case", {"--platforms", "Windows"}, {}, unsupported("Windows"), {}},
      {"unknown after a good one",
       {"--platforms", "linux, freebsd ,windows"},
       {cargo_call(kLinux)},
       unsupported("freebsd"),
       {}},
      {"first occurrence wins",
       {"--platforms", "macos", "--platforms", "linux"},
       {cargo_call(kMac)},
       kNoKey,
       {"darwin-x64/", "darwin-x64/libapp.dylib"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, since a library left by an earlier one would be found and its
    // compile skipped.
    CrossBox sb;
    sb.fake_cargo("app");
    sb.rust_app("app");
    Strings args = {"build-cross", "app", "--key", "nokey.json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    expect_failure(sb.run(args), c.error);
    EXPECT_EQ(sb.calls(), c.calls);
    EXPECT_EQ(e2e::tree(sb.path("app/native")), c.placed);
    // The manifest is rewritten only once every platform has compiled and been placed.
    if (c.placed.empty()) {
      EXPECT_EQ(sb.read("app/manifest.json"), kManifest);
    }
    // The missing key must stop the run before any package is written.
    EXPECT_FALSE(sb.exists("app-1.0.0.dvp"));
  }
}

// A workspace member's library may land in a target directory further up. The candidates are the
// member itself, then its parents, then the current directory: for ws/crates/my-lib that is
// ws/crates/my-lib, ws/crates, ws and ".". Any non-empty library found there before the run makes
// the compile unnecessary.
TEST(BuildCrossRust, WorkspaceMemberCandidates) {
  const std::string dir = "ws/crates/my-lib";
  // The directory is my-lib but the library is my_lib.dll: dashes become underscores, as cargo
  // does for library names.
  const std::string tail = "/target/" + kWin + "/release/my_lib.dll";
  struct Case {
    std::string name;
    std::string cargo_writes_to;  // relative to the member; empty: cargo leaves nothing
    std::vector<std::pair<std::string, std::string>> present;  // before the run
    bool compiles;
    std::string used;  // candidate base whose library is placed
  };
  // In "first non-empty wins" the member's file exists but is empty, so the search moves on to ws
  // and does not reach ".". In "empty file is ignored" there is no other candidate, so cargo runs
  // and overwrites the empty file.
  const Case cases[] = {
      {"member target", ".", {}, true, dir},
      {"workspace root target", "../..", {}, true, "ws"},
      {"current directory target", "../../..", {}, true, "."},
      {"present at second candidate", "", {{"ws/crates", "old crates lib\n"}}, false, "ws/crates"},
      {"first non-empty wins",
       "",
       {{dir, ""}, {"ws", "old ws lib\n"}, {".", "old root lib\n"}},
       false,
       "ws"},
      {"empty file is ignored", ".", {{dir, ""}}, true, dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrossBox sb;
    // For cases that should not compile, cargo still exists and succeeds without output, so an
    // unwanted call appears in the log instead of as a start error.
    if (c.cargo_writes_to.empty())
      sb.failing("cargo", "exit 0\n");
    else
      sb.fake_cargo("my_lib", c.cargo_writes_to);
    sb.rust_app(dir);
    for (const auto& [base, content] : c.present) sb.write(base + tail, content);
    expect_failure(sb.run({"build-cross", dir, "--key", "nokey.json", "--platforms", "windows"}),
                   kNoKey);
    EXPECT_EQ(sb.calls(), c.compiles ? Strings{cargo_call(kWin, dir)} : Strings{});
    EXPECT_EQ(sb.read(dir + "/native/win-x64/my_lib.dll"), sb.read(c.used + tail));
    // Guards the comparison above, which would also hold if both files were empty.
    EXPECT_FALSE(sb.read(c.used + tail).empty());
  }
}

TEST(BuildCrossRust, CandidateCountWhenNothingIsFound) {
  struct Case {
    std::string dir;
    std::size_t count;
  };
  // "app" gives app and the current directory, so 2. "./app" counts its leading "." as a step of
  // its own, so 3, while a trailing slash, a double slash or an inner "." adds nothing. Six nested
  // directories plus the current one would make 7; the expected 5 shows that the climb is limited.
  for (const Case& c :
       {Case{"app", 2}, Case{"./app", 3}, Case{"app/", 2}, Case{"ws/crates/my-lib", 4},
        Case{"ws//crates/./my-lib/", 4}, Case{"a/b/c/d/e/f", 5}}) {
    SCOPED_TRACE(c.dir);
    CrossBox sb;
    sb.failing("cargo", "echo done\n");
    sb.rust_app(c.dir);
    expect_failure(
        sb.run({"build-cross", c.dir, "--key", "k", "--platforms", "linux,windows"}),
        "cargo build 完成但未找到产物（已尝试 " + std::to_string(c.count) + " 个候选路径）");
    // Two platforms were requested, but the first one without a library ends the run.
    EXPECT_EQ(sb.calls().size(), 1u);
  }
}

// "." and ".." have no last component to name the library after, so the name comes from the
// resolved directory: my-app gives libmy_app.so. `cwd` is where the tool is started, and
// `cargo_cwd` is where cargo must end up running.
TEST(BuildCrossRust, PathWithoutLastNameUsesTheAbsoluteName) {
  struct Case {
    std::string cwd;
    std::string dir;
    std::string cargo_cwd;
  };
  for (const Case& c : {Case{"my-app", ".", "my-app"}, Case{"my-app/src", "..", "my-app"},
                        Case{"my-app", "./", "my-app"}}) {
    SCOPED_TRACE(c.dir);
    CrossBox sb;
    sb.fake_cargo("my_app");
    sb.rust_app("my-app");
    fs::create_directories(sb.path("my-app/src"));
    auto o = sb.run({"build-cross", c.dir, "--key", "nokey.json", "--platforms", "linux"}, c.cwd);
    expect_failure(o, kNoKey);
    EXPECT_EQ(sb.calls(), Strings{cargo_call(kLinux, c.cargo_cwd)});
    EXPECT_EQ(sb.read("my-app/native/linux-x64/libmy_app.so"), "cargo built libmy_app.so\n");
  }
}

TEST(BuildCrossGo, EnvironmentArgumentsAndExistingLibraries) {
  struct Case {
    std::string name;
    std::optional<std::string> goos_before;
    std::vector<std::pair<std::string, std::string>> present;  // file in app/, content
    Strings calls;
  };
  // GOOS is set per call whatever the environment held, so "plan9" must not show up in either log
  // line. A non-empty library already in the application directory is used as it is, while an
  // empty one counts as absent and is built again.
  const Case cases[] = {
      {"GOOS set before",
       "plan9",
       {},
       {go_call("app.dll", "windows"), go_call("libapp.so", "linux")}},
      {"GOOS unset before",
       std::nullopt,
       {},
       {go_call("app.dll", "windows"), go_call("libapp.so", "linux")}},
      {"non-empty library kept",
       std::nullopt,
       {{"libapp.so", "kept\n"}},
       {go_call("app.dll", "windows")}},
      {"empty library rebuilt",
       std::nullopt,
       {{"libapp.so", ""}},
       {go_call("app.dll", "windows"), go_call("libapp.so", "linux")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrossBox sb;
    // Runs after the constructor has removed GOOS, so only this case starts with a value.
    if (c.goos_before) sb.set_env("GOOS", *c.goos_before);
    sb.fake_go();
    sb.go_app("app");
    for (const auto& [file, content] : c.present) sb.write("app/" + file, content);
    expect_failure(sb.run({"build-cross", "app", "--key", "nokey.json"}), kNoKey);
    EXPECT_EQ(sb.calls(), c.calls);
    EXPECT_EQ(sb.read("app/native/win-x64/app.dll"), "go built app.dll for windows/amd64\n");
    // Old content is expected only when a non-empty library was there first; otherwise the copy
    // must hold what the go script wrote.
    EXPECT_EQ(sb.read("app/native/linux-x64/libapp.so"),
              c.present.empty() || c.present[0].second.empty()
                  ? "go built libapp.so for linux/amd64\n"
                  : c.present[0].second);
  }
}

TEST(BuildCrossGo, NoLibraryAfterSuccessfulGo) {
  // Both spellings must give "app/libapp.so" in the message, without a doubled slash.
  for (const std::string dir : {"app", "app/"}) {
    CrossBox sb;
    sb.failing("go", "exit 0\n");
    sb.go_app("app");
    expect_failure(sb.run({"build-cross", dir, "--key", "k", "--platforms", "linux"}),
                   "go build 完成但未找到产物: app/libapp.so");
  }
}

TEST(BuildCrossFailures, CompilerFailureTexts) {
  const std::string win_args = "build --release --target " + kWin;
  const std::string big(200000, 'o');
  struct Case {
    std::string name;
    bool rust;
    std::string body;  // script after the log line; empty: no such program on PATH
    std::string message;
  };
  // Exit codes read as Some(n) and death by a signal as None. Invalid output bytes turn into
  // U+FFFD: \377 gives one, and \303 followed by "(" gives one and keeps the bracket. The large
  // case writes 20 x 10000 bytes to each stream in turn, more than a default Linux pipe holds, so
  // a reader that drained one stream before the other would hang.
  const Case cases[] = {
      {"cargo exits 3", true, "printf 'compiling app\\n'\nprintf 'error: boom\\n' >&2\nexit 3\n",
       "cargo " + win_args +
           " 失败（exit=Some(3)）:\nstdout: compiling app\n\nstderr: error: boom\n"},
      {"cargo exits 1 silently", true, "exit 1\n",
       "cargo " + win_args + " 失败（exit=Some(1)）:\nstdout: \nstderr: "},
      {"cargo killed by a signal", true, "printf partial\nkill -9 $$\n",
       "cargo " + win_args + " 失败（exit=None）:\nstdout: partial\nstderr: "},
      {"invalid bytes replaced", true, "printf 'a\\377b'\nprintf '\\303(' >&2\nexit 101\n",
       "cargo " + win_args +
           " 失败（exit=Some(101)）:\nstdout: a\xEF\xBF\xBD"
           "b\nstderr: \xEF\xBF\xBD("},
      {"large output on both streams", true,
       "i=0\nwhile [ $i -lt 20 ]; do head -c 10000 /dev/zero | tr '\\0' o; head -c 10000 "
       "/dev/zero | tr '\\0' e >&2; i=$((i+1)); done\nexit 4\n",
       "cargo " + win_args + " 失败（exit=Some(4)）:\nstdout: " + big +
           "\nstderr: " + std::string(200000, 'e')},
      {"cargo missing", true, "", "启动 cargo 失败: No such file or directory (os error 2)"},
      {"go missing", false, "", "启动 go 失败: No such file or directory (os error 2)"},
      {"go exits 2", false, "echo 'main.go:1: bad' >&2\nexit 2\n",
       "go build -buildmode=c-shared -o app.dll . 失败（exit=Some(2)）:\nstdout: \nstderr: "
       "main.go:1: bad\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrossBox sb;
    const std::string tool = c.rust ? "cargo" : "go";
    if (c.body.empty())
      sb.set_path("");  // only the empty bin/: neither compiler can be found
    else
      sb.failing(tool, c.body);
    if (c.rust)
      sb.rust_app("app");
    else
      sb.go_app("app");
    expect_failure(sb.run({"build-cross", "app", "--key", "k"}), c.message);
    // A failed first platform must leave the project as it was, with neither copies nor a changed
    // manifest.
    EXPECT_FALSE(sb.exists("app/native"));
    EXPECT_EQ(sb.read("app/manifest.json"), kManifest);
  }
}

TEST(BuildCrossFailures, GoFailingForLinuxKeepsWindowsLibrary) {
  CrossBox sb;
  sb.set_env("GOOS", "plan9");
  // Succeeds for windows and fails for linux, so the failure arrives when one library already
  // exists.
  sb.failing("go",
             "if [ \"$GOOS\" = linux ]; then echo 'out'; echo 'cgo: no compiler' >&2; exit 2; fi\n"
             "printf 'windows lib\\n' > \"$4\"\n");
  sb.go_app("app");
  expect_failure(sb.run({"build-cross", "app", "--key", "k"}),
                 "go build -buildmode=c-shared -o libapp.so . 失败（exit=Some(2)）:\nstdout: "
                 "out\n\nstderr: cgo: no compiler\n");
  EXPECT_EQ(sb.calls(), (Strings{go_call("app.dll", "windows"), go_call("libapp.so", "linux")}));
  // The finished library stays where go wrote it, yet native/ is not created: copying starts only
  // after all platforms have compiled.
  EXPECT_EQ(sb.read("app/app.dll"), "windows lib\n");
  EXPECT_FALSE(sb.exists("app/native"));
  EXPECT_EQ(sb.read("app/manifest.json"), kManifest);
}

TEST(BuildCrossPlace, CopiesAndTheirFailures) {
  const std::string src = "app/target/" + kWin + "/release/app.dll";
  {
    SCOPED_TRACE("native is a file");
    CrossBox sb;
    sb.fake_cargo("app");
    sb.rust_app("app");
    sb.write("app/native", "not a directory");
    expect_failure(sb.run({"build-cross", "app", "--key", "k"}),
                   "创建 app/native/win-x64 失败: Not a directory (os error 20)");
    // Both compiles took place, so creating the directory is a later step.
    EXPECT_EQ(sb.calls().size(), 2u);
    EXPECT_EQ(sb.read("app/manifest.json"), kManifest);
  }
  {
    SCOPED_TRACE("target is a directory");
    CrossBox sb;
    sb.fake_cargo("app");
    sb.rust_app("app");
    // A directory occupies the exact path of the copy, so native/win-x64 can be created but the
    // copy itself fails.
    fs::create_directories(sb.path("app/native/win-x64/app.dll"));
    expect_failure(
        sb.run({"build-cross", "app", "--key", "k"}),
        "复制 " + src + " → app/native/win-x64/app.dll 失败: Is a directory (os error 21)");
    EXPECT_EQ(sb.read("app/manifest.json"), kManifest);
  }
  {
    SCOPED_TRACE("existing copy replaced, permission bits kept");
    CrossBox sb;
    // No cargo script is needed here, because the library written below is found before any
    // compile.
    sb.rust_app("app");
    sb.write(src, "fresh library\n");
    fs::permissions(sb.path(src), fs::perms(0751));
    // Longer than its replacement, so a copy that did not truncate would leave the old tail
    // behind. The mode 0751 is set on the source only and must appear on the copy.
    sb.write("app/native/win-x64/app.dll", "stale library, longer than the fresh one\n");
    expect_failure(sb.run({"build-cross", "app", "--key", "nokey.json", "--platforms", "windows"}),
                   kNoKey);
    EXPECT_EQ(sb.read("app/native/win-x64/app.dll"), "fresh library\n");
    EXPECT_EQ(fs::status(sb.path("app/native/win-x64/app.dll")).permissions(), fs::perms(0751));
  }
}

TEST(BuildCrossManifest, RewrittenBytes) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"sorted at every level, numbers normalised, text kept",
       "{\"version\": \"1.0.0\", \"name\": \"app\", \"zeta\": {\"b\": 1.50, \"a\": [true, null, "
       "\"中文\\\"\\\\\\u00e9\\/\", {}, []]}, \"entry\": [\"./bin/app.dll\"], \"alpha\": -2, "
       "\"big\": 18446744073709551615, \"exp\": 1e2}",
       "{\n  \"alpha\": -2,\n  \"big\": 18446744073709551615,\n  \"entry\": {\n    \"linux\": "
       "\"./native/linux-x64/libapp.so\",\n    \"windows\": \"./native/win-x64/app.dll\"\n  "
       "},\n  \"exp\": 100.0,\n  \"name\": \"app\",\n  \"version\": \"1.0.0\",\n  \"zeta\": {\n    "
       "\"a\": [\n      true,\n      null,\n      \"中文\\\"\\\\é/\",\n      {},\n      []\n    "
       "],\n    \"b\": 1.5\n  }\n}"},
      {"null top level", "null",
       "{\n  \"entry\": {\n    \"linux\": \"./native/linux-x64/libapp.so\",\n    \"windows\": "
       "\"./native/win-x64/app.dll\"\n  }\n}"},
      {"entry string", kManifest, kEntryMap},
      {"entry with a number member",
       R"({"entry": {"linux": 1}, "version": "1.0.0", "name": "app"})", kEntryMap},
      {"already a map", R"({"name": "app", "entry": {"windows": "./w.dll"}})",
       R"({"name": "app", "entry": {"windows": "./w.dll"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrossBox sb;
    sb.fake_cargo("app");
    sb.rust_app("app", c.before);
    expect_failure(sb.run({"build-cross", "app", "--key", "nokey.json"}), kNoKey);
    EXPECT_EQ(sb.read("app/manifest.json"), c.after);
  }
}

TEST(BuildCrossManifest, PermissionBitsAndLinksSurviveTheRewrite) {
  CrossBox sb;
  sb.fake_cargo("app");
  sb.rust_app("app");
  sb.write("shared/manifest.json", kManifest);
  fs::remove(sb.path("app/manifest.json"));
  // The link text is resolved from the link's own directory, app/, hence the "../".
  fs::create_symlink("../shared/manifest.json", sb.path("app/manifest.json"));
  fs::permissions(sb.path("shared/manifest.json"), fs::perms(0604));
  expect_failure(sb.run({"build-cross", "app", "--key", "nokey.json"}), kNoKey);
  // Replacing the path itself would turn the link into a regular file and leave the shared
  // manifest unchanged, so the rewrite has to act on the link's target and keep its mode.
  EXPECT_TRUE(fs::is_symlink(sb.path("app/manifest.json")));
  EXPECT_EQ(sb.read("shared/manifest.json"), kEntryMap);
  EXPECT_EQ(fs::status(sb.path("shared/manifest.json")).permissions(), fs::perms(0604));
  // The rewrite must not leave a temporary file in the target's directory either.
  EXPECT_EQ(e2e::tree(sb.path("shared")), Strings{"manifest.json"});
}

TEST(BuildCrossManifest, FailuresLeaveTheFileAlone) {
  auto not_object = [](const std::string& kind) {
    return "manifest.json 顶层是" + kind + "而不是 JSON 对象，无法写入 entry";
  };
  struct Case {
    std::string name;
    std::optional<std::string> manifest;
    std::string message;
  };
  // The parse error text is taken from the same JSON parser, so this table checks the prefix and
  // the passing on of the message, not the parser's wording.
  const Case cases[] = {
      {"missing", std::nullopt, "读取 manifest.json 失败: No such file or directory (os error 2)"},
      {"not UTF-8", "{\"name\": \"\xff\"}",
       "读取 manifest.json 失败: stream did not contain valid UTF-8"},
      {"not JSON", "{\"name\": \"app\",}",
       "manifest.json 解析失败: " + support::json::parse("{\"name\": \"app\",}").error().display()},
      {"array", "[{\"entry\": \"x\"}]", not_object("数组")},
      {"string", "\"app\"", not_object("字符串")},
      {"number", "1.50", not_object("数字")},
      {"boolean", "false", not_object("布尔值")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrossBox sb;
    sb.fake_cargo("app");
    // Written by hand because rust_app() would also create a manifest.json, which the first case
    // needs to be absent.
    sb.write("app/Cargo.toml", "crate-type = [\"cdylib\"]\n");
    if (c.manifest) sb.write("app/manifest.json", *c.manifest);
    expect_failure(sb.run({"build-cross", "app", "--key", "nokey.json"}), c.message);
    // Compiled and placed before the rewrite was attempted.
    EXPECT_EQ(sb.calls().size(), 2u);
    EXPECT_TRUE(sb.exists("app/native/linux-x64/libapp.so"));
    if (c.manifest) {
      EXPECT_EQ(sb.read("app/manifest.json"), *c.manifest);
    }
    Strings top;
    for (const auto& e : fs::directory_iterator(sb.path("app")))
      top.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before the comparison.
    std::sort(top.begin(), top.end());
    // Nothing left beside the manifest, such as a temporary file.
    EXPECT_EQ(top, (c.manifest ? Strings{"Cargo.toml", "manifest.json", "native", "target"}
                               : Strings{"Cargo.toml", "native", "target"}));
  }
}

// The temporary file beside manifest.json cannot be named within PATH_MAX, while
// manifest.json and the native copies still can: a write failure even for root.
TEST(BuildCrossManifest, WriteFailureKeepsTheOldContent) {
  CrossBox sb;
  std::string dir;
  // Each component stays under the 255 byte limit for a name. 16 x 251 + 56 + 2 = 4074. Adding
  // "/manifest.json" gives 4088 and "/native/win-x64/a.dll" gives 4095, the longest path that
  // still fits in 4096 with its terminator. Renaming any of these parts means working the lengths
  // out again.
  for (int i = 0; i < 16; ++i) dir += std::string(250, 'd') + "/";
  dir += std::string(56, 'e') + "/a";
  ASSERT_EQ(dir.size(), 4074u);
  // Relative to the sandbox root: the absolute form is beyond PATH_MAX.
  auto made = Sandbox::exec("/bin/sh",
                            {"-c",
                             "mkdir -p \"$1\" && printf '%s' \"$2\" > \"$1/manifest.json\" && "
                             "echo 'crate-type = [\"cdylib\"]' > \"$1/Cargo.toml\"",
                             "sh", dir, kManifest},
                            sb.root().string(), {});
  ASSERT_EQ(made.status, 0) << made.err;
  // The library has to go two levels up: the member's own target path, and its parent's, would
  // exceed the limit. Only windows is built below, because "/native/linux-x64/liba.so" is four
  // characters longer and would not fit.
  sb.fake_cargo("a", "../..");
  expect_failure(sb.run({"build-cross", dir, "--key", "k", "--platforms", "windows"}),
                 "写回 manifest.json 失败: File name too long (os error 36)");
  EXPECT_EQ(sb.calls().size(), 1u);
  auto listed =
      Sandbox::exec("/bin/sh", {"-c", "cat \"$1/manifest.json\"; ls -A \"$1\"", "sh", dir},
                    sb.root().string(), {});
  // The manifest has no final newline, so the listing follows it directly. The listing also shows
  // that no temporary file was left and that native/ had been made before the write failed.
  EXPECT_EQ(listed.out, kManifest + "Cargo.toml\nmanifest.json\nnative\n");
}

TEST(BuildCross, BadKeyIsReportedAfterCompilingAndRewriting) {
  CrossBox sb;
  Key key = make_key(sb);
  sb.fake_go();
  sb.go_app("app");
  struct Case {
    std::string name;
    std::string key;
    std::string message;
  };
  const Case cases[] = {
      {"missing key file", "nokey.json", kNoKey},
      {"public key file", key.pub, key.pub + " 不含私钥种子（须用 signing.json）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the copies but not the libraries go wrote into app/, so the second run has to place
    // them again without compiling.
    fs::remove_all(sb.path("app/native"));
    sb.write("app/manifest.json", kManifest);
    expect_failure(sb.run({"build-cross", "app", "--key", c.key}), c.message);
    EXPECT_EQ(e2e::tree(sb.path("app/native")),
              (Strings{"linux-x64/", "linux-x64/libapp.so", "win-x64/", "win-x64/app.dll"}));
    EXPECT_EQ(sb.read("app/manifest.json"), kEntryMap);
  }
  EXPECT_EQ(sb.calls().size(), 2u);  // the second run found both libraries in place
}

TEST(BuildCross, SummaryText) {
  CrossBox sb;
  Key key = make_key(sb);
  sb.fake_cargo("app");
  sb.rust_app("app");
  // Five files: Cargo.toml, the two libraries under target/ and their two copies under native/.
  // The build directory is packed along with the rest.
  const std::string report = build_report("app-1.0.0.dvp", "app", "1.0.0", 5, key.id);
  const std::string tail = "\n  windows → app/target/" + kWin +
                           "/release/app.dll\n  linux → app/target/" + kLinux +
                           "/release/libapp.so\n";

  auto first = sb.run({"build-cross", "app", "--key", key.signing});
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, summary_head("Rust", 2, true) + report + tail);
  EXPECT_TRUE(sb.exists("app-1.0.0.dvp"));
  EXPECT_EQ(sb.read("app/manifest.json"), kEntryMap);

  // Again: the libraries are found without compiling and the entry already is a map.
  auto again = sb.run({"build-cross", "app", "--key", key.signing});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, summary_head("Rust", 2, false) + report + tail);
  EXPECT_EQ(sb.calls().size(), 2u);

  // Go, one platform named twice, --out passed on, --strip not recognised.
  sb.fake_go();
  // This manifest has no version, which is reported as empty text, and its empty entry object
  // already counts as a map, so the file must stay unchanged. The four files are go.mod, main.go,
  // the library and its one copy.
  sb.go_app("goapp", R"({"name": "goapp", "entry": {}})");
  auto go = sb.run({"build-cross", "goapp", "--strip", "--platforms", "linux,linux", "--out",
                    "pkg/g.dvp", "--key", key.signing});
  EXPECT_EQ(go.err, "");
  // Naming linux twice yields a count of 2 and two identical lines, though only one copy exists.
  EXPECT_EQ(go.out, summary_head("Go", 2, false) +
                        build_report("pkg/g.dvp", "goapp", "", 4, key.id) +
                        "\n  linux → goapp/libgoapp.so\n  linux → goapp/libgoapp.so\n");
  EXPECT_EQ(sb.read("goapp/manifest.json"), R"({"name": "goapp", "entry": {}})");
  EXPECT_TRUE(sb.exists("pkg/g.dvp"));
}

// ---- Real compilers ----

std::optional<std::string> find_program(const std::string& name, const std::string& path) {
  std::istringstream dirs(path);
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d;
  return std::nullopt;
}

// Regular files that the package writer takes from `dir`.
std::size_t packed_files(const fs::path& dir) {
  std::size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    std::string lower = name;
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "manifest.json" || name == "signature.json" || lower.ends_with(".dvp")) continue;
    ++n;
  }
  return n;
}

void expect_elf_shared_object(const std::string& bytes) {
  // 18 bytes reach just past e_type, which occupies offsets 16 and 17; without this check the
  // indexing below could run past the end.
  ASSERT_GE(bytes.size(), 18u);
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  EXPECT_EQ(bytes.substr(0, 4),
            "\x7f"
            "ELF");
  // e_type, little endian: 3 is ET_DYN.
  EXPECT_EQ(static_cast<unsigned char>(bytes[16]) | static_cast<unsigned char>(bytes[17]) << 8, 3);
}

// `lib` is the file name under native/linux-x64, and `source` is where the compiler leaves the
// library. For Go the two are equal, since go writes straight into the application directory.
struct RealCase {
  std::string example;  // directory under examples/
  std::string tool;
  std::string kind;
  std::string lib;
  std::string source;  // relative to the application directory
};

// Builds an example project with the installed compiler, then checks the library, the report, the
// manifest and the package in turn. It expects the example's manifest to use the directory name as
// its name and 0.1.0 as its version.
void real_linux_build(const RealCase& rc) {
  const char* env_path = std::getenv("PATH");
  std::string path = env_path ? env_path : "/usr/bin:/bin";
  if (const char* home = std::getenv("HOME")) path += std::string(":") + home + "/.cargo/bin";
  auto where = find_program(rc.tool, path);
  // GTEST_SKIP only returns from this function, so the calling tests must have nothing after the
  // call.
  if (!where) GTEST_SKIP() << rc.tool << " is not installed";

  CrossBox sb;
  // The compiler's directory comes first, and the rest of PATH stays available for the linker and
  // other tools it starts.
  sb.set_path(*where + ":" + path);
  // These could move the output or change the kind of build. With CARGO_TARGET_DIR set, for
  // instance, the library would not be under the project's target/ directory, where it is looked
  // for.
  for (const char* v : {"CARGO_TARGET_DIR", "CARGO_BUILD_TARGET_DIR", "CARGO_BUILD_TARGET",
                        "GOFLAGS", "CGO_ENABLED", "GOBIN"})
    sb.unset_env(v);
  // Caches go into the sandbox and network access is turned off, so the result does not depend on
  // the user's caches or on a connection; the examples must therefore build without downloads.
  sb.set_env("CARGO_HOME", sb.path("cargo-home").string());
  sb.set_env("CARGO_NET_OFFLINE", "true");
  sb.set_env("GOCACHE", sb.path("go-cache").string());
  sb.set_env("GOPATH", sb.path("go-path").string());
  sb.set_env("GOPROXY", "off");
  // Works on a copy, because the build writes libraries into the project and rewrites its
  // manifest.
  fs::copy(fs::path(DRAVIK_SOURCE_DIR) / "examples" / rc.example, sb.path(rc.example),
           fs::copy_options::recursive);
  Key key = make_key(sb);

  auto o = sb.run({"build-cross", rc.example, "--key", key.signing, "--platforms", "linux"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string lib_path = rc.example + "/native/linux-x64/" + rc.lib;
  expect_elf_shared_object(sb.read(lib_path));
  EXPECT_EQ(sb.read(lib_path), sb.read(rc.example + "/" + rc.source));
  const std::string entry = "./native/linux-x64/" + rc.lib;
  // packed_files() counts after the run, when the libraries are in place. The package is written
  // to the sandbox root, outside the counted directory.
  EXPECT_EQ(o.out, summary_head(rc.kind, 1, true) +
                       build_report(rc.example + "-0.1.0.dvp", rc.example, "0.1.0",
                                    packed_files(sb.path(rc.example)), key.id) +
                       "\n  linux → " + rc.example + "/" + rc.source + "\n");
  EXPECT_EQ(sb.read(rc.example + "/manifest.json"), "{\n  \"entry\": {\n    \"linux\": \"" + entry +
                                                        "\"\n  },\n  \"name\": \"" + rc.example +
                                                        "\",\n  \"version\": \"0.1.0\"\n}");

  // Closes the loop: the package just built must verify with the matching public key and show the
  // rewritten entry.
  auto v = sb.run({"verify", rc.example + "-0.1.0.dvp", "--pubkey", key.pub});
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "验签通过: " + rc.example + " 0.1.0\n  entry: linux=" + entry + "\n");
}

TEST(BuildCrossReal, RustCdylibForLinux) {
  real_linux_build({"rust-demo", "cargo", "Rust", "librust_demo.so",
                    "target/" + kLinux + "/release/librust_demo.so"});
}

TEST(BuildCrossReal, GoCSharedForLinux) {
  real_linux_build({"go-demo", "go", "Go", "libgo_demo.so", "libgo_demo.so"});
}

TEST(BuildCrossReal, WindowsAndMacosTargets) {
  GTEST_SKIP() << "Windows (MSVC, mingw-w64) and macOS (Apple SDK) toolchains are not "
                  "installed here; those platforms are covered with stand-in compilers";
}

}  // namespace
