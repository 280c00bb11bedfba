// The interrupt registry under a real signal: what is registered goes, nothing else does,
// no link inside a registered tree is followed, and the process dies by that signal. Each
// case runs in a child process, which the signal ends.
#include "support/interrupt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common.hpp"
#include "support/io.hpp"

namespace {

namespace fs = std::filesystem;
using support::HoldInterrupts;
using support::Removal;
using support::RemoveOnInterrupt;

// Creates a file and registers it in one step, as the tool does.
RemoveOnInterrupt new_file(const fs::path& path) {
  HoldInterrupts hold;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) ::_exit(101);
  ::close(fd);
  return RemoveOnInterrupt(path.string(), Removal::File);
}

struct Case {
  std::string name;
  int sig;
  // In the child, before the signal: makes things and returns the registrations to keep.
  std::function<std::vector<RemoveOnInterrupt>(const fs::path& root)> setup;
  // Afterwards, in the test.
  std::function<void(const fs::path& root)> check;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"RegisteredFileGoesOthersStay", SIGTERM,
       [](const fs::path& root) {
         std::vector<RemoveOnInterrupt> kept;
         kept.push_back(new_file(root / "partial"));
         test::write_file(root / "unregistered", "x");
         return kept;
       },
       [](const fs::path& root) {
         EXPECT_FALSE(fs::exists(root / "partial"));
         EXPECT_TRUE(fs::exists(root / "unregistered"));
       }},
      {"ReleasedRegistrationLeavesFile", SIGHUP,
       [](const fs::path& root) {
         std::vector<RemoveOnInterrupt> kept;
         kept.push_back(new_file(root / "kept"));
         kept.back().release();
         return kept;
       },
       [](const fs::path& root) { EXPECT_TRUE(fs::exists(root / "kept")); }},
      // The rename and the release under one hold: the finished file is never removed.
      {"MovedIntoPlaceStays", SIGINT,
       [](const fs::path& root) {
         std::vector<RemoveOnInterrupt> kept;
         kept.push_back(new_file(root / "out.tmp"));
         HoldInterrupts hold;
         if (::rename((root / "out.tmp").c_str(), (root / "out").c_str()) != 0) ::_exit(102);
         kept.back().release();
         return kept;
       },
       [](const fs::path& root) {
         EXPECT_TRUE(fs::exists(root / "out"));
         EXPECT_FALSE(fs::exists(root / "out.tmp"));
       }},
      {"TreeGoesWithoutFollowingLinks", SIGTERM,
       [](const fs::path& root) {
         std::vector<RemoveOnInterrupt> kept;
         HoldInterrupts hold;
         fs::create_directories(root / "stage/a/b");
         kept.emplace_back((root / "stage").string(), Removal::Tree);
         test::write_file(root / "stage/a/b/lib.so", "lib");
         test::write_file(root / "stage/top", "top");
         fs::create_directory_symlink(root / "outside", root / "stage/a/dir-link");
         fs::create_symlink(root / "outside/file", root / "stage/a/b/file-link");
         return kept;
       },
       [](const fs::path& root) {
         EXPECT_FALSE(fs::exists(root / "stage"));
         EXPECT_EQ(test::read_file(root / "outside/file"), "someone else's");
       }},
  };
  return all;
}

class Interrupted : public ::testing::TestWithParam<Case> {};

TEST_P(Interrupted, RemovesWhatIsRegistered) {
  const Case& c = GetParam();
  test::TempDir dir;
  const fs::path root = dir.path;
  test::write_file(root / "outside/file", "someone else's");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A hang ends by SIGALRM, which the test reports as the wrong signal.
    ::alarm(60);
    if (!support::watch_interrupts()) ::_exit(100);
    auto kept = c.setup(root);
    ::kill(::getpid(), c.sig);
    for (;;) ::pause();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), c.sig);
  c.check(root);
}

INSTANTIATE_TEST_SUITE_P(Cases, Interrupted, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// Without the waiting thread a registration is bookkeeping only: nothing is blocked, and
// the process keeps the signal mask it had.
TEST(InterruptRegistry, ChildrenGetTheMaskWithoutWatching) {
  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
  const sigset_t given = support::signal_mask_for_children();
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    EXPECT_EQ(::sigismember(&given, sig), ::sigismember(&now, sig)) << sig;
}

// A tree of the tool's own whose directories its owner may not write (as a restrictive
// umask leaves them) still goes whole, by either removal. Root could write them anyway, so
// a root test removes them as nobody.
TEST(RemoveTree, DirectoriesTheOwnerMayNotWriteGoToo) {
  test::TempDir tmp;
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  fs::permissions(tmp.path, fs::perms(0777));
  const std::vector<fs::path> trees{tmp.path / "quiet", tmp.path / "cleanup"};
  for (const fs::path& top : trees) {
    fs::create_directories(top / "a" / "b");
    test::write_file(top / "a" / "b" / "f", "x");
    test::write_file(top / "g", "y");
    for (const fs::path& p : {top / "a" / "b" / "f", top / "g", top / "a" / "b", top / "a", top})
      ASSERT_EQ(::chown(p.c_str(), user, group), 0);
    for (const fs::path& dir : {top / "a" / "b", top / "a", top})
      fs::permissions(dir, fs::perms(0500));
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (root && (::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0))
      ::_exit(100);
    support::remove_all_quiet(trees[0].string());
    support::remove_tree(trees[1].string());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const fs::path& top : trees) EXPECT_FALSE(fs::exists(top)) << top;
}

}  // namespace
