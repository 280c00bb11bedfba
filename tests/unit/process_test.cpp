/*
 * Runs real child programs through run_process and checks the result record it hands back:
 * captured streams, how the child ended, the errno of a start that failed. Further cases cover the
 * working directory, environment and standard input given to the child. Expected values rest on
 * ordinary shell tools and on /proc, so the tests need Linux. The tests share no objects, but one
 * changes this process's own environment and removes its variable again at the end.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common.hpp"

namespace {

using support::run_process;

namespace fs = std::filesystem;

using test::TempDir;

// The iterator holds a descriptor of its own while it walks, so the count includes that one too.
// Both readings in a comparison carry the same excess, so their difference is still exact.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// One mebibyte per stream is far more than the 64 KiB a Linux pipe holds by default, so the child
// can finish only while the parent keeps reading.
TEST(RunProcess, CapturesLargeOutputOnBothStreams) {
  // stderr is filled first and again last, so a reader that drains one stream before the
  // other blocks the child whichever it starts with.
  const std::string script =
      "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
      "head -c 1048576 /dev/zero | tr '\\0' o; "
      "head -c 1000 /dev/zero | tr '\\0' E >&2";
  auto r = run_process("sh", {"-c", script});
  ASSERT_TRUE(r.started) << r.start_errno;
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, std::string(1048576, 'o'));
  EXPECT_EQ(r.err, std::string(1048576, 'e') + std::string(1000, 'E'));
}

TEST(RunProcess, ArgumentsReachTheProgramVerbatim) {
  // printf reuses its format for each remaining argument, so the bars mark where one ends. The
  // empty argument shows up as two bars in a row, and $HOME and * would come out changed if a
  // shell expanded them on the way.
  auto r = run_process("printf", {"%s|", "a b", "$HOME", "*", "", "x\ny"});
  ASSERT_TRUE(r.success());
  EXPECT_EQ(r.out, "a b|$HOME|*||x\ny|");
  EXPECT_EQ(r.err, "");
}

TEST(RunProcess, ReportsHowTheChildEnded) {
  struct Row {
    std::string script;
    bool exited;
    // Exit status when exited is true, otherwise the number of the signal that ended the child.
    int code;
  };
  const Row rows[] = {
      {"exit 0", true, 0},
      {"exit 3", true, 3},
      {"exit 255", true, 255},
      {"kill -TERM $$", false, SIGTERM},
      {"kill -KILL $$", false, SIGKILL},
  };
  for (const auto& row : rows) {
    auto r = run_process("sh", {"-c", row.script});
    ASSERT_TRUE(r.started) << row.script;
    EXPECT_EQ(r.exited, row.exited) << row.script;
    EXPECT_EQ(r.exit_code, row.code) << row.script;
    EXPECT_EQ(r.success(), row.exited && row.code == 0) << row.script;
  }
}

TEST(RunProcess, StartFailuresCarryErrno) {
  TempDir dir;
  const fs::path plain = dir.path / "not-executable";
  // The unnamed stream is destroyed at the end of this statement, so the text is written and the
  // file closed before its mode changes. Without an execute bit, exec fails with EACCES even for
  // root.
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);

  struct Row {
    std::string program;
    std::string cwd;
    int err;
  };
  // The last two rows name a program that exists, so their errno comes from the directory: ENOENT
  // for a missing one, ENOTDIR for a regular file.
  const Row rows[] = {
      {"dravik-test-no-such-program", "", ENOENT},
      {(dir.path / "missing").string(), "", ENOENT},
      {plain.string(), "", EACCES},
      {"true", (dir.path / "no-such-dir").string(), ENOENT},
      {"true", plain.string(), ENOTDIR},
  };
  for (const auto& row : rows) {
    auto r = run_process(row.program, {}, row.cwd);
    EXPECT_FALSE(r.started) << row.program << " in " << row.cwd;
    EXPECT_EQ(r.start_errno, row.err) << row.program << " in " << row.cwd;
    EXPECT_FALSE(r.success());
  }
}

TEST(RunProcess, RunsInTheGivenDirectory) {
  TempDir dir;
  // pwd -P prints the path with symbolic links resolved, so the comparison needs a scratch path
  // that contains none.
  auto r = run_process("pwd", {"-P"}, dir.path.string());
  ASSERT_TRUE(r.success());
  EXPECT_EQ(r.out, dir.path.string() + "\n");

  auto here = run_process("pwd", {"-P"});
  ASSERT_TRUE(here.success());
  EXPECT_EQ(here.out, fs::canonical(fs::current_path()).string() + "\n");
}

TEST(RunProcess, EnvironmentChangesStayInTheChild) {
  ASSERT_EQ(::setenv("DRAVIK_TEST_KEPT", "parent", 1), 0);
  ::unsetenv("DRAVIK_TEST_NEW");
  auto r = run_process(
      "sh",
      {"-c",
       "printf '%s,%s,%s' \"$DRAVIK_TEST_KEPT\" \"$DRAVIK_TEST_NEW\" "
       "\"${DRAVIK_TEST_UNTOUCHED-unset}\""},
      {},
      {{"DRAVIK_TEST_KEPT", "child"}, {"DRAVIK_TEST_NEW", "first"}, {"DRAVIK_TEST_NEW", "last"}});
  ASSERT_TRUE(r.success()) << r.err;
  // When a name is given twice the later value wins. The third field uses the shell's default
  // form, which prints "unset" for a variable that is absent but not for one that is empty.
  EXPECT_EQ(r.out, "child,last,unset");
  EXPECT_STREQ(std::getenv("DRAVIK_TEST_KEPT"), "parent");
  EXPECT_EQ(std::getenv("DRAVIK_TEST_NEW"), nullptr);

  // Inherited variables reach the child untouched.
  auto inherited = run_process("sh", {"-c", "printf %s \"$DRAVIK_TEST_KEPT\""});
  EXPECT_EQ(inherited.out, "parent");
  ::unsetenv("DRAVIK_TEST_KEPT");
}

TEST(RunProcess, SearchPathGivenToTheChildFindsTheProgram) {
  TempDir dir;
  const fs::path tool = dir.path / "dravik-test-tool";
  std::ofstream(tool) << "#!/bin/sh\necho found\n";
  ::chmod(tool.c_str(), 0755);
  const std::string path = dir.path.string() + ":/usr/bin:/bin";
  // The tool's directory appears only in the PATH meant for the child, so a lookup through the
  // parent's PATH would end in a failed start.
  auto r = run_process("dravik-test-tool", {}, {}, {{"PATH", path}});
  ASSERT_TRUE(r.started) << r.start_errno;
  EXPECT_EQ(r.out, "found\n");
}

TEST(RunProcess, StandardInputIsEmpty) {
  auto r = run_process("sh", {"-c", "cat; readlink /proc/self/fd/0"});
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, "/dev/null\n");
}

TEST(RunProcess, LeavesNoDescriptorsOpen) {
  const std::size_t before = open_fd_count();
  // The four calls cover success, a non-zero exit, a missing program and a missing directory.
  // Repeating them makes a descriptor lost once per round show up as five.
  for (int i = 0; i < 5; ++i) {
    run_process("true", {});
    run_process("sh", {"-c", "echo out; echo err >&2; exit 1"});
    run_process("dravik-test-no-such-program", {});
    run_process("true", {}, "/no/such/dir");
  }
  EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
