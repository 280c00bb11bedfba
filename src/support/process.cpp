#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "support/file.hpp"
#include "support/interrupt.hpp"

extern char** environ;

namespace support {

namespace {

// Keeps a descriptor clear of 0, 1 and 2, so that the child's dup2 onto the standard
// streams never meets its own source (dup2 onto itself would keep close-on-exec set).
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  std::array<int, 2> p{};
  if (::pipe2(p.data(), O_CLOEXEC) != 0) return false;
  read_end = Fd(above_stdio(p[0]));
  write_end = Fd(above_stdio(p[1]));
  return read_end.valid() && write_end.valid();
}

// The child's environment: the caller's, with `env_set` replacing or adding entries.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& env_set) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : env_set) {
      if (name == k) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  // A name given twice takes its last value, as repeated assignments would.
  for (std::size_t i = 0; i < env_set.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < env_set.size(); ++j) {
      if (env_set[j].first == env_set[i].first) later = true;
    }
    if (!later) out.push_back(env_set[i].first + "=" + env_set[i].second);
  }
  return out;
}

// A null-terminated array of pointers into `items`, which must outlive it.
std::vector<char*> c_string_array(std::vector<std::string>& items) {
  std::vector<char*> out(items.size() + 1, nullptr);
  std::transform(items.begin(), items.end(), out.begin(), [](std::string& s) { return s.data(); });
  return out;
}

// write(2) only, so it is safe between fork and exec.
void report_errno(int fd, int code) {
  (void)write_all(fd, std::string_view(reinterpret_cast<const char*>(&code), sizeof code));
}

// Only async-signal-safe calls between fork and exec: everything is prepared beforehand.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp,
                             const char* cwd, const sigset_t* mask, int null_fd, int out_fd,
                             int err_fd, int report_fd) {
  // The tool blocks the interrupt signals for its own waiting thread; the program started
  // here must receive them as it would from a shell.
  if (::sigprocmask(SIG_SETMASK, mask, nullptr) != 0 || ::dup2(null_fd, STDIN_FILENO) < 0 ||
      ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0 ||
      (cwd != nullptr && ::chdir(cwd) != 0)) {
    report_errno(report_fd, errno);
    ::_exit(127);
  }
  // The child's own environment drives the search path too, as in a shell.
  environ = const_cast<char**>(envp);
  ::execvp(program, argv);
  report_errno(report_fd, errno);
  ::_exit(127);
}

// Reads the start report: nothing when exec succeeded (the pipe closed on exec), else
// the child's errno.
int read_start_errno(int fd) {
  int code = 0;
  auto got = read_full(fd, reinterpret_cast<char*>(&code), sizeof code);
  return got && *got == sizeof code ? code : 0;
}

// Drains both pipes together so a child filling one of them never blocks on the other.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  std::array<char, 65536> buf{};
  while (out_fd.valid() || err_fd.valid()) {
    std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::array<std::pair<Fd*, std::string*>, 2> streams{std::pair{&out_fd, &out},
                                                        std::pair{&err_fd, &err}};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      auto [fd, sink] = streams[i];
      if (!fd->valid() || fds[i].revents == 0) continue;
      auto n = read_some(fd->get(), buf.data(), buf.size());
      if (!n || *n == 0) {
        fd->reset();
        continue;
      }
      sink->append(buf.data(), *n);
    }
  }
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd,
                          const std::vector<std::pair<std::string, std::string>>& env_set) {
  ProcessResult result;
  auto fail = [&](int code) {
    result.started = false;
    result.start_errno = code;
    return result;
  };

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv = c_string_array(argv_store);
  std::vector<std::string> env_store = child_environment(env_set);
  std::vector<char*> envp = c_string_array(env_store);

  const sigset_t child_mask = signal_mask_for_children();

  auto dev_null = open_file("/dev/null", O_RDONLY);
  if (!dev_null) return fail(dev_null.error().os_code);
  Fd null_fd(above_stdio(dev_null->release()));
  if (!null_fd.valid()) return fail(errno);
  Fd out_r, out_w, err_r, err_w, report_r, report_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(report_r, report_w)) {
    return fail(errno);
  }

  pid_t pid = ::fork();
  if (pid < 0) return fail(errno);
  if (pid == 0) {
    exec_child(program.c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
               &child_mask, null_fd.get(), out_w.get(), err_w.get(), report_w.get());
  }

  // The parent keeps only the read ends, so end of input means the child closed its own.
  null_fd.reset();
  out_w.reset();
  err_w.reset();
  report_w.reset();

  int start_errno = read_start_errno(report_r.get());
  report_r.reset();
  if (start_errno != 0) {
    wait_child(pid);
    return fail(start_errno);
  }

  result.started = true;
  drain(out_r, err_r, result.out, result.err);
  out_r.reset();
  err_r.reset();

  int status = wait_child(pid);
  if (status >= 0 && WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (status >= 0 && WIFSIGNALED(status)) {
    result.exited = false;
    result.exit_code = WTERMSIG(status);  // the signal's number; there is no exit code
  }
  return result;
}

}  // namespace support
