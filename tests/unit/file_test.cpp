// The file access module: close-on-exec descriptors, reads and writes that survive
// signals, regular files only where asked, links refused where asked.
#include "support/file.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common.hpp"
#include "support/io.hpp"

namespace {

namespace fs = std::filesystem;
using support::Fd;
using support::IoError;
using support::Links;

std::atomic<int> g_signals{0};
void count_signal(int) {
  g_signals.fetch_add(1);
}

// A SIGUSR1 handler installed without SA_RESTART, so a blocked read or write returns
// EINTR instead of being resumed by the kernel; the old handler comes back afterwards.
struct InterruptingSignal {
  struct sigaction old {};
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    EXPECT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    g_signals = 0;
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old, nullptr); }
};

// Signals `target` a few times while it blocks, then runs `then`.
template <class Then>
std::thread interrupt_then(pthread_t target, Then then) {
  return std::thread([target, then] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::pthread_kill(target, SIGUSR1);
    }
    then();
  });
}

struct Pipe {
  Fd read_end, write_end;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read_end.reset(p[0]);
    write_end.reset(p[1]);
  }
};

TEST(FileIo, ReadRetriesWhenASignalInterruptsIt) {
  InterruptingSignal sig;
  Pipe p;
  auto writer = interrupt_then(::pthread_self(), [&] {
    ASSERT_TRUE(support::write_all(p.write_end.get(), "late").has_value());
  });
  char buf[16];
  auto n = support::read_some(p.read_end.get(), buf, sizeof buf);
  writer.join();
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(std::string(buf, *n), "late");
  EXPECT_GE(g_signals.load(), 1);
}

TEST(FileIo, WriteAllDeliversEveryByteThroughSignalsAndShortWrites) {
  InterruptingSignal sig;
  Pipe p;
  // Far more than a pipe holds, so the writer blocks until the reader starts.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 997);
  std::string got;
  auto reader = interrupt_then(::pthread_self(), [&] {
    std::vector<char> buf(4096);
    for (;;) {
      auto n = support::read_some(p.read_end.get(), buf.data(), buf.size());
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
  });
  auto w = support::write_all(p.write_end.get(), data);
  p.write_end.reset();
  reader.join();
  ASSERT_TRUE(w.has_value()) << w.error().display();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Positional reads take what lies at the offset, stop short only at the end of the file
// and leave the file position where it was.
TEST(FileIo, PositionalReadsStopShortOnlyAtTheEnd) {
  test::TempDir dir;
  auto f = support::open_file(dir.write("f", "0123456789"), O_RDONLY);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(::lseek(f->get(), 3, SEEK_SET), 3);
  const struct {
    std::uint64_t offset;
    std::size_t size;
    std::string got;
  } cases[] = {
      {0, 10, "0123456789"}, {4, 3, "456"}, {7, 10, "789"}, {10, 5, ""}, {99, 5, ""}, {2, 0, ""},
  };
  for (const auto& c : cases) {
    std::string buf(c.size, '?');
    auto n = support::pread_full(f->get(), buf.data(), buf.size(), c.offset);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    EXPECT_EQ(buf.substr(0, *n), c.got) << c.offset << " " << c.size;
  }
  EXPECT_EQ(::lseek(f->get(), 0, SEEK_CUR), 3);
  char byte = 0;
  auto bad = support::pread_full(-1, &byte, 1, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().os_code, EBADF);
}

TEST(FileIo, DescriptorsAreCloseOnExecAndOwned) {
  test::TempDir dir;
  auto f = support::open_file(dir.write("f", "x"), O_RDONLY);
  ASSERT_TRUE(f.has_value());
  EXPECT_NE(::fcntl(f->get(), F_GETFD) & FD_CLOEXEC, 0);
  const int raw = f->get();
  Fd moved = std::move(*f);
  EXPECT_FALSE(f->valid());
  EXPECT_EQ(moved.get(), raw);
  EXPECT_TRUE(moved.close().has_value());
  EXPECT_FALSE(moved.valid());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed once, by its owner
}

TEST(FileIo, RegularFilesOnlyWhereARegularFileIsExpected) {
  test::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string not_regular(support::kNotRegular);
  struct Case {
    std::string path;
    std::string error;  // empty: opens
  };
  const std::vector<Case> cases = {
      {dir.write("plain", "bytes"), ""},
      {fifo, not_regular},  // no writer: a blocking open would hang here
      {"/dev/null", not_regular},
      {dir.str(), IoError::from_errno(EISDIR).display()},
      {dir.file("absent"), IoError::from_errno(ENOENT).display()},
  };
  for (const auto& c : cases) {
    auto f = support::open_regular(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(f.has_value()) << c.path << ": " << f.error().display();
      // Back to blocking once it is known to be a regular file.
      EXPECT_EQ(::fcntl(f->get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
      ASSERT_FALSE(f.has_value()) << c.path;
      EXPECT_EQ(f.error().display(), c.error) << c.path;
    }
  }
  auto whole = support::read_file(fifo);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().display(), not_regular);
  EXPECT_EQ(*support::read_file(dir.file("plain")), "bytes");
}

TEST(FileIo, LinksAreRefusedWhereAsked) {
  test::TempDir dir;
  const std::string target = dir.write("target", "kept");
  const std::string link = dir.file("link");
  fs::create_symlink(target, link);
  const std::string loop = IoError::from_errno(ELOOP).display();

  auto followed = support::open_regular(link);
  ASSERT_TRUE(followed.has_value());
  auto refused = support::open_regular(link, Links::Refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), loop);

  auto write = support::open_file(link, O_WRONLY | O_TRUNC, 0, Links::Refuse);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().display(), loop);
  EXPECT_EQ(dir.read("target"), "kept");

  auto root = support::open_dir_at(AT_FDCWD, dir.str());
  ASSERT_TRUE(root.has_value());
  auto at = support::open_at(root->get(), "link", O_RDONLY, 0, Links::Refuse);
  ASSERT_FALSE(at.has_value());
  EXPECT_EQ(at.error().display(), loop);
}

// The system would read such a path only up to the NUL, and so name another file.
TEST(FileIo, PathsHoldingANulAreRefusedBeforeTheSystemSeesThem) {
  test::TempDir dir;
  const std::string cut = dir.file("a");
  const std::string nul = cut + std::string("\0b", 2);
  const std::string want = "file name contained an unexpected NUL byte";
  auto created = support::open_file(nul, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().display(), want);
  auto made = support::create_dir_all(nul + "/sub");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().display(), want);
  EXPECT_FALSE(fs::exists(cut));
}

// A tree is removed from the record of what was made in it, deepest directories first,
// by one thread or several; anything the record misses keeps its directory, and the
// removal says so.
TEST(FileIo, RemoveCreatedTakesAwayExactlyTheRecordedTree) {
  for (unsigned workers : {1u, 2u, 3u}) {
    for (bool unrecorded : {false, true}) {
      test::TempDir dir;
      const std::string root = dir.file("t");
      support::CreatedTree made;
      for (int d = 0; d < 6; ++d) {
        made.add_dir("d" + std::to_string(d));
        made.add_dir("d" + std::to_string(d) + "/sub");
        for (int f = 0; f < 20; ++f)
          made.files.push_back("d" + std::to_string(d) + (f % 2 ? "/sub/f" : "/f") +
                               std::to_string(f));
      }
      made.files.push_back("top");
      for (const auto& f : made.files) dir.write("t/" + f, "x");
      if (unrecorded) dir.write("t/d3/sub/stray", "y");

      const bool removed = support::remove_created(root, made, workers);
      EXPECT_EQ(removed, !unrecorded) << workers;
      if (unrecorded) {
        // Only the stray file and the directories above it stay.
        EXPECT_TRUE(fs::exists(dir.file("t/d3/sub/stray")));
        std::size_t left = 0;
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it)
          ++left;
        EXPECT_EQ(left, 3u) << workers;
      } else {
        EXPECT_FALSE(fs::exists(root)) << workers;
      }
    }
  }
}

}  // namespace
