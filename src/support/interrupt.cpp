#include "support/interrupt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

namespace support {

namespace {

struct Entry {
  std::string path;
  Removal what;
};

// The one piece of process-wide state: signals are process-wide, and so is what they must
// clean up.
struct Registry {
  // Recursive, so that a registration may go while its owner holds the registry.
  std::recursive_mutex lock;
  std::map<std::uint64_t, Entry> entries;
  std::uint64_t next_id = 1;
  bool watching = false;  // set only while this is the program's one thread
  sigset_t before{};      // the mask watch_interrupts replaced
};

Registry& registry() {
  // Never destroyed: the waiting thread may still be in it while the process exits.
  static Registry* r = new Registry;
  return *r;
}

sigset_t interrupt_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&set, sig);
  return set;
}

// Each level holds two descriptors; anything deeper stays.
constexpr int kMaxDepth = 200;

// Removes everything below the open directory `dir`; no link is followed, a link is
// removed as the link it is.
void empty_dir(int dir, int depth) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir, e->d_name, 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
    const int sub = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    // Entries go only from a directory its owner may write: a tree of this run may have
    // been given the modes a restrictive umask asks for.
    ::fchmod(sub, 0700);
    if (depth < kMaxDepth) empty_dir(sub, depth + 1);
    ::close(sub);
    ::unlinkat(dir, e->d_name, AT_REMOVEDIR);
  }
  ::closedir(d);
}

}  // namespace

// Worker threads may still be creating files inside while the tree goes, so it is emptied
// again until the directory itself can be removed, a bounded number of times.
void remove_tree(const std::string& path) noexcept {
  constexpr int kPasses = 200;
  for (int pass = 0; pass < kPasses; ++pass) {
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Gone already, or no longer a directory: nothing of ours to enter.
    if (dir < 0) return;
    ::fchmod(dir, 0700);
    empty_dir(dir, 0);
    ::close(dir);
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

namespace {

[[noreturn]] void clean_up_and_die(int sig) {
  Registry& r = registry();
  // Kept until the process dies: nothing is registered, released or moved into place from
  // here on, and every thread that tries waits.
  r.lock.lock();
  for (const auto& [id, entry] : r.entries) {
    if (entry.what == Removal::File) {
      ::unlink(entry.path.c_str());
    } else {
      remove_tree(entry.path);
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // The default action of these signals ends the process; this is never reached.
  ::_exit(128 + sig);
}

void* wait_for_interrupt(void*) {
  const sigset_t set = interrupt_signals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) == 0) clean_up_and_die(sig);
  }
}

}  // namespace

HoldInterrupts::HoldInterrupts() {
  registry().lock.lock();
}

HoldInterrupts::~HoldInterrupts() {
  registry().lock.unlock();
}

RemoveOnInterrupt::RemoveOnInterrupt(std::string path, Removal what) {
  Registry& r = registry();
  std::lock_guard hold(r.lock);
  id_ = r.next_id++;
  r.entries.emplace(id_, Entry{std::move(path), what});
}

void RemoveOnInterrupt::release() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard hold(r.lock);
  r.entries.erase(std::exchange(id_, 0));
}

void settle_interrupts() {
  HoldInterrupts wait;
}

bool watch_interrupts() {
  Registry& r = registry();
  const sigset_t set = interrupt_signals();
  if (::pthread_sigmask(SIG_BLOCK, &set, &r.before) != 0) return false;
  r.watching = true;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = ::pthread_attr_init(&attr) == 0;
  if (started) {
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    started = ::pthread_create(&thread, &attr, wait_for_interrupt, nullptr) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) {
    r.watching = false;
    ::pthread_sigmask(SIG_SETMASK, &r.before, nullptr);
  }
  return started;
}

void fail_writes_past_size_limit() {
  struct sigaction act {};
  // A handler that does nothing rather than SIG_IGN, which children would inherit.
  act.sa_handler = [](int) {};
  ::sigemptyset(&act.sa_mask);
  ::sigaction(SIGXFSZ, &act, nullptr);
}

sigset_t signal_mask_for_children() {
  const Registry& r = registry();
  if (r.watching) return r.before;
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return now;
}

}  // namespace support
