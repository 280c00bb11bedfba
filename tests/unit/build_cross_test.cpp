// Cross build pieces in-process: parent paths, library candidates, base names, the
// manifest entry rewrite, and the tool's own environment around Go compiles.
#include "cli/build_cross.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli/cli.hpp"
#include "common.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Sets or removes an environment variable for one test and puts the old state back.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  // The old value is copied before the variable is changed, because the pointer from getenv may
  // not survive setenv or unsetenv. The body uses name, since n has been moved from.
  EnvGuard(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }
  // A variable that was unset is removed again rather than set to an empty string. Several guards
  // in one scope unwind in reverse order.
  ~EnvGuard() { old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str()); }
};

// Keeps unset (nullopt) apart from set but empty, and returns a copy that later environment
// changes cannot invalidate.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(PathParent, DropsOneComponent) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  };
  // An empty parent means the relative path had one component; nullopt means there is nothing to
  // drop, as for "" or "/". Trailing slashes and "." components after the start are skipped, so
  // "a/b/." gives "a", but ".." counts as an ordinary component and "a/.." gives "a". No path is
  // looked up on disk.
  const Case cases[] = {
      {"ws/crates/my-lib", "ws/crates"},
      {"app", ""},
      {"./app", "."},
      {".", ""},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"/a", "/"},
      {"/a/b", "/a"},
      {"a//b/", "a"},
      {"a/./b", "a"},
      {"a/b/.", "a"},
      {"a/.", ""},
      {"../x", ".."},
      {"a/..", "a"},
      {"./.", ""},
      {"a/b//", "a"},
      {"./a/./b", "./a"},
  };
  for (const auto& c : cases) {
    auto p = cli::path_parent(c.path);
    EXPECT_EQ(p ? std::optional<std::string>(std::string(*p)) : std::nullopt, c.parent)
        << "path '" << c.path << "'";
  }
}

TEST(RustCandidates, ApplicationDirectoryThenUpToFourParents) {
  // The part shared by all candidates; each case lists just the directory prefixes that go in
  // front of it.
  const std::string t = "target/x86_64-pc-windows-msvc/release/my_lib.dll";
  struct Case {
    std::string dir;
    std::vector<std::string> bases;
  };
  // Prefixes run from the application directory outwards and stop at the root, at the empty
  // relative path or after four parents: "a/b/c/d/e/f" ends at "a/b/", never reaching "a/". A
  // trailing slash in the input must not be doubled.
  const Case cases[] = {
      {"ws/crates/my-lib", {"ws/crates/my-lib/", "ws/crates/", "ws/", ""}},
      {"app", {"app/", ""}},
      {"./app", {"./app/", "./", ""}},
      {"app/", {"app/", ""}},
      {"/", {"/"}},
      {"/srv/app", {"/srv/app/", "/srv/", "/"}},
      {"a/b/c/d/e/f", {"a/b/c/d/e/f/", "a/b/c/d/e/", "a/b/c/d/", "a/b/c/", "a/b/"}},
      {"ws//crates/./my-lib/", {"ws//crates/./my-lib/", "ws//crates/", "ws/", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const auto& b : c.bases) want.push_back(b + t);
    EXPECT_EQ(cli::rust_candidates(c.dir, "x86_64-pc-windows-msvc", "my_lib.dll"), want) << c.dir;
  }
}

TEST(LibBaseName, LastComponentOrAbsoluteFallback) {
  std::error_code ec;
  // Relative cases resolve against the working directory, so their expected names come from it. It
  // needs a named parent: run from the root or directly below it, the ".." case would have no name
  // to expect.
  fs::path cwd = fs::current_path(ec);
  ASSERT_FALSE(ec);
  // Applies the same change of dashes to underscores that the fixed cases spell out, since the
  // working directory's name may contain dashes.
  auto under = [](std::string s) {
    for (auto& ch : s)
      if (ch == '-') ch = '_';
    return s;
  };
  struct Case {
    std::string dir;
    std::string name;
  };
  // A path that ends in a name uses it directly, while "." and ".." are resolved first:
  // "/srv/x/.." gives "srv", though the test creates no such directory. The invalid byte 0xff
  // becomes U+FFFD, EF BF BD in UTF-8.
  const Case cases[] = {
      {"demo-app", "demo_app"},
      {"ws/crates/my-lib/", "my_lib"},
      {"x/.", "x"},
      {"a-b-c", "a_b_c"},
      {"/srv/my-app", "my_app"},
      {"bad\xff-name", "bad\xEF\xBF\xBD_name"},
      {".", under(cwd.filename().string())},
      {"./", under(cwd.filename().string())},
      {"..", under(cwd.parent_path().filename().string())},
      {"sub/..", under(cwd.filename().string())},
      {"/srv/x/..", "srv"},
  };
  for (const auto& c : cases) {
    auto got = cli::lib_base_name(c.dir);
    ASSERT_TRUE(got) << c.dir << ": " << got.error();
    EXPECT_EQ(*got, c.name) << c.dir;
  }
  // These all come down to the root, which has no last component. The message quotes the path as
  // it was given.
  for (std::string dir : {"/", "//", "/..", "/./.."}) {
    auto got = cli::lib_base_name(dir);
    ASSERT_FALSE(got) << dir;
    EXPECT_EQ(got.error(), "无法从应用目录 " + dir + " 确定库文件名（路径没有末尾名称）");
  }
}

// Windows comes first here but second in kMap, so the written map is seen to be sorted by
// platform. Each value in it is "./native/", the second field, a slash and the third field; the
// fourth does not appear.
const std::vector<cli::PlatformArtifact> kArts = {
    {"windows", "win-x64", "demo_app.dll", "demo-app/target/x/release/demo_app.dll"},
    {"linux", "linux-x64", "libdemo_app.so", "demo-app/target/y/release/libdemo_app.so"},
};
// Indented as it appears inside the top-level object: members at four spaces and the closing brace
// at two.
const std::string kMap =
    "{\n    \"linux\": \"./native/linux-x64/libdemo_app.so\",\n    \"windows\": "
    "\"./native/win-x64/demo_app.dll\"\n  }";

TEST(EnsurePlatformEntry, RewritesEveryEntryThatIsNotAMap) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;  // empty: left untouched
    std::vector<cli::PlatformArtifact> arts = kArts;
  };
  // A rewrite prints the whole document anew, with members sorted at every level, two-space
  // indents, 1.50 as 1.5 and escapes as plain characters. An entry object counts as a map only if
  // all its values are strings, so a number or null in it causes a rewrite, while an empty object
  // passes. A top-level null is treated as an empty object.
  const Case cases[] = {
      {"string", R"({"name":"demo-app","version":"1.0","entry":"./bin/app.dll"})",
       "{\n  \"entry\": " + kMap + ",\n  \"name\": \"demo-app\",\n  \"version\": \"1.0\"\n}"},
      {"array", R"({"entry":["a.so","b.dll"],"name":"demo-app"})",
       "{\n  \"entry\": " + kMap + ",\n  \"name\": \"demo-app\"\n}"},
      {"missing, members reordered", R"({"version":"2","name":"demo-app"})",
       "{\n  \"entry\": " + kMap + ",\n  \"name\": \"demo-app\",\n  \"version\": \"2\"\n}"},
      {"map with a number", R"({"entry":{"windows":"./w.dll","linux":3}})",
       "{\n  \"entry\": " + kMap + "\n}"},
      {"map with a null", R"({"entry":{"linux":null}})", "{\n  \"entry\": " + kMap + "\n}"},
      {"null entry", R"({"entry":null,"a":1.50})",
       "{\n  \"a\": 1.5,\n  \"entry\": " + kMap + "\n}"},
      {"number entry", R"({"entry":7})", "{\n  \"entry\": " + kMap + "\n}"},
      {"null top level", "null", "{\n  \"entry\": " + kMap + "\n}"},
      {"platform twice keeps one member",
       R"({})",
       "{\n  \"entry\": {\n    \"linux\": \"./native/linux-x64/libx.so\"\n  }\n}",
       {{"linux", "linux-x64", "libx.so", "x"}, {"linux", "linux-x64", "libx.so", "x"}}},
      {"nested values kept", R"({"z":{"y":[1,{"b":false,"a":"\u4e2d"}],"x":{}},"entry":"e"})",
       "{\n  \"entry\": " + kMap +
           ",\n  \"z\": {\n    \"x\": {},\n    \"y\": [\n      1,\n      {\n        \"a\": "
           "\"中\",\n        \"b\": false\n      }\n    ]\n  }\n}"},
      {"map left alone", R"({"entry":{"windows":"./w.dll"}, "b":1.50})", ""},
      {"empty map left alone", R"({"entry":{}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("manifest.json", c.before);
    auto r = cli::ensure_platform_entry(d.str(), c.arts);
    ASSERT_TRUE(r) << r.error();
    // The returned flag says whether the file was rewritten; an untouched file must keep its exact
    // bytes, including the 1.50.
    EXPECT_EQ(*r, !c.after.empty());
    EXPECT_EQ(d.read("manifest.json"), c.after.empty() ? c.before : c.after);
    // Nothing but manifest.json remains (no temporary file left behind).
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
  }
}

TEST(EnsurePlatformEntry, FailuresLeaveTheFileUntouched) {
  struct Case {
    std::optional<std::string> content;
    std::string message;
  };
  // No content means that no file is created. In the second case 0xc3 opens a two-byte sequence
  // but 0x28 cannot continue it, so the text is not UTF-8. Parser messages are taken from the
  // parser itself, so a change in its wording does not break these cases. An empty file fails to
  // parse, unlike the text null.
  const Case cases[] = {
      {std::nullopt, "读取 manifest.json 失败: No such file or directory (os error 2)"},
      {"\"\xc3\x28\"", "读取 manifest.json 失败: stream did not contain valid UTF-8"},
      {"{\"entry\": }",
       "manifest.json 解析失败: " + support::json::parse("{\"entry\": }").error().display()},
      {"", "manifest.json 解析失败: " + support::json::parse("").error().display()},
      {"[]", "manifest.json 顶层是数组而不是 JSON 对象，无法写入 entry"},
      {"\"entry\"", "manifest.json 顶层是字符串而不是 JSON 对象，无法写入 entry"},
      {"-1", "manifest.json 顶层是数字而不是 JSON 对象，无法写入 entry"},
      {"2.5", "manifest.json 顶层是数字而不是 JSON 对象，无法写入 entry"},
      {"true", "manifest.json 顶层是布尔值而不是 JSON 对象，无法写入 entry"},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.content) d.write("manifest.json", *c.content);
    auto r = cli::ensure_platform_entry(d.str(), kArts);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
    if (c.content) {
      EXPECT_EQ(d.read("manifest.json"), *c.content);
    }
  }
}

TEST(EnsurePlatformEntry, KeepsPermissionBitsWhateverTheUmask) {
  for (unsigned mode : {0600u, 0644u, 0666u, 0640u, 0704u}) {
    TempDir d;
    d.write("manifest.json", R"({"entry":"x"})");
    // Set with chmod because a mode given when a file is created is cut down by the umask.
    ASSERT_EQ(chmod((d.path / "manifest.json").c_str(), mode), 0);
    // Under this mask a newly created file loses all group and other bits, so 0644 would come out
    // as 0600 unless the mode is restored explicitly. The mask belongs to the whole process, hence
    // it is put back before any assertion can leave the test.
    mode_t old = umask(077);
    auto r = cli::ensure_platform_entry(d.str(), kArts);
    umask(old);
    ASSERT_TRUE(r) << r.error();
    struct stat st;
    ASSERT_EQ(stat((d.path / "manifest.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST(RunCmd, ExitTextsAndChildOnlyEnvironment) {
  TempDir d;
  // Makes sure the variable is absent here, so that the value the child prints can come only from
  // the map passed to run_cmd.
  EnvGuard unset("DRAVIK_T_VAR", std::nullopt);
  auto ok = cli::run_cmd(d.str(), "sh", {"-c", "printf '%s|%s' \"$DRAVIK_T_VAR\" \"$(pwd -P)\""},
                         {{"DRAVIK_T_VAR", "child"}});
  ASSERT_TRUE(ok) << ok.error();
  // pwd -P prints the path with symbolic links resolved, so the expected path is made canonical
  // too; the temporary directory may lie behind a link.
  EXPECT_EQ(*ok, "child|" + fs::canonical(d.path).string());
  EXPECT_EQ(env("DRAVIK_T_VAR"), std::nullopt);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The message joins the arguments with plain spaces and copies both streams as they are, so the
  // newline from echo is followed by the message's own. The shell that kills itself has no exit
  // status, shown as None, whereas 255 is still an ordinary exit.
  const Case cases[] = {
      {{"-c", "echo o; echo e >&2; exit 7"},
       "sh -c echo o; echo e >&2; exit 7 失败（exit=Some(7)）:\nstdout: o\n\nstderr: e\n"},
      {{"-c", "kill -TERM $$"}, "sh -c kill -TERM $$ 失败（exit=None）:\nstdout: \nstderr: "},
      {{"-c", "exit 255"}, "sh -c exit 255 失败（exit=Some(255)）:\nstdout: \nstderr: "},
  };
  for (const auto& c : cases) {
    auto r = cli::run_cmd(d.str(), "sh", c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  // A program that cannot be started gets its own message, with no exit status or captured output.
  auto missing = cli::run_cmd(d.str(), "dravik-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "启动 dravik-no-such-program 失败: No such file or directory (os error 2)");
}

// GOOS/GOARCH reach each go child, while the tool's own environment is the same after
// the command as before it, whether go succeeded or failed.
TEST(GoStep, ToolEnvironmentUnchanged) {
  struct Case {
    std::string name;
    std::optional<std::string> goos;
    std::optional<std::string> goarch;
    bool linux_fails;
  };
  const Case cases[] = {
      {"set before, linux fails", "plan9", std::nullopt, true},
      {"unset before, linux fails", std::nullopt, "arm64", true},
      {"both set, success", "js", "wasm", false},
      {"both unset, success", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("bin/go", "#!/bin/sh\necho \"$GOOS/$GOARCH\" >> '" + d.str() + "/seen'\n" +
                          (c.linux_fails ? "[ \"$GOOS\" = linux ] && exit 1\n" : "") +
                          "echo lib > \"$4\"\n");
    fs::permissions(d.path / "bin/go", fs::perms::owner_all);
    d.write("app/go.mod", "module app\n");
    d.write("app/main.go", "// -buildmode=c-shared\npackage main\n");
    d.write("app/manifest.json", R"({"name":"app"})");
    // The script's directory comes first, so it is found ahead of any installed go. The three
    // guards are undone at the end of each iteration.
    EnvGuard path("PATH", (d.path / "bin").string() + ":/usr/bin:/bin");
    EnvGuard goos("GOOS", c.goos);
    EnvGuard goarch("GOARCH", c.goarch);

    // nokey.json is never created, so the command fails even when both compiles succeed; the start
    // of the error tells the two outcomes apart.
    std::vector<std::string> args = {(d.path / "app").string(), "--key", "nokey.json"};
    auto r = cli::cmd_build_cross(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().starts_with("go build -buildmode=c-shared -o libapp.so . 失败"),
              c.linux_fails)
        << r.error();
    // Windows is built first, and both builds use amd64 even where the caller's GOARCH says arm64
    // or wasm.
    EXPECT_EQ(d.read("seen"), "windows/amd64\nlinux/amd64\n");
    // Compared as optionals, so a variable that was unset must still be unset, not empty.
    EXPECT_EQ(env("GOOS"), c.goos);
    EXPECT_EQ(env("GOARCH"), c.goarch);
  }
}

TEST(AppKind, DisplayNames) {
  EXPECT_EQ(cli::app_kind_name(cli::AppKind::Rust), "Rust");
  EXPECT_EQ(cli::app_kind_name(cli::AppKind::Go), "Go");
  EXPECT_EQ(cli::app_kind_name(cli::AppKind::Unknown), "Unknown");
}

}  // namespace
