// Runs the real executable in a fresh temporary directory and captures everything.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "support/process.hpp"

namespace e2e {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A scratch directory with its own TMPDIR (tmp/) and a bin/ directory for stand-in
// programs that goes first on PATH.
class Sandbox {
 public:
  Sandbox() {
    root_ = dir_.path;
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "bin");
    env_["TMPDIR"] = (root_ / "tmp").string();
    env_["PATH"] = (root_ / "bin").string() + ":" +
                   std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return root_; }
  fs::path path(std::string_view rel) const { return root_ / rel; }
  fs::path tmp() const { return root_ / "tmp"; }

  void set_env(const std::string& k, const std::string& v) { env_[k] = v; }
  void unset_env(const std::string& k) {
    env_.erase(k);
    unset_.push_back(k);
  }
  // Replaces PATH entirely (bin/ still first).
  void set_path(const std::string& rest) {
    env_["PATH"] = (root_ / "bin").string() + (rest.empty() ? "" : ":" + rest);
  }

  void write(std::string_view rel, std::string_view bytes) const {
    test::write_file(root_ / rel, bytes);
  }
  std::string read(std::string_view rel) const { return test::read_file(root_ / rel); }
  // Installs an executable script under bin/.
  void script(const std::string& name, const std::string& body) const {
    auto p = root_ / "bin" / name;
    test::write_file(p, body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }

  // Runs dravik-cli with `args` in `cwd` (relative to the root; default the root).
  Outcome run(const std::vector<std::string>& args, const std::string& cwd = "") const {
    std::vector<std::pair<std::string, std::string>> env(env_.begin(), env_.end());
    std::string dir = cwd.empty() ? root_.string() : (root_ / cwd).string();
    return exec(DRAVIK_EXE, args, dir, env, unset_);
  }

  // As run, but killed after `seconds` (status 137), so that a hang fails the test
  // instead of stalling it.
  Outcome run_bounded(int seconds, const std::vector<std::string>& args) const {
    return run_via({"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds)}, args);
  }

  // As run, but started by `launcher` (a program and its first arguments; the executable
  // and `args` follow them), in the root.
  Outcome run_via(const std::vector<std::string>& launcher,
                  const std::vector<std::string>& args) const {
    std::vector<std::pair<std::string, std::string>> env(env_.begin(), env_.end());
    std::vector<std::string> all(launcher.begin() + 1, launcher.end());
    all.push_back(DRAVIK_EXE);
    all.insert(all.end(), args.begin(), args.end());
    return exec(launcher.front(), all, root_.string(), env, unset_);
  }

  static Outcome exec(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unset = {}) {
    // Build the child's environment from ours plus overrides, minus removals.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& k : unset) all.erase(k);
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : all) envs.push_back(k + "=" + v);

    int outp[2], errp[2];
    if (pipe(outp) != 0 || pipe(errp) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
      int nul = open("/dev/null", O_RDONLY);
      dup2(nul, 0);
      dup2(outp[1], 1);
      dup2(errp[1], 2);
      close(outp[0]);
      close(errp[0]);
      close(outp[1]);
      close(errp[1]);
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(outp[1]);
    close(errp[1]);
    Outcome o;
    // Drain both pipes together so a large output cannot block the child.
    std::string* bufs[2] = {&o.out, &o.err};
    int fds[2] = {outp[0], errp[0]};
    bool open_[2] = {true, true};
    char chunk[65536];
    while (open_[0] || open_[1]) {
      fd_set set;
      FD_ZERO(&set);
      int maxfd = -1;
      for (int i = 0; i < 2; ++i)
        if (open_[i]) {
          FD_SET(fds[i], &set);
          maxfd = std::max(maxfd, fds[i]);
        }
      if (select(maxfd + 1, &set, nullptr, nullptr, nullptr) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (!open_[i] || !FD_ISSET(fds[i], &set)) continue;
        ssize_t n = ::read(fds[i], chunk, sizeof chunk);
        if (n <= 0) {
          open_[i] = false;
          close(fds[i]);
        } else
          bufs[i]->append(chunk, static_cast<size_t>(n));
      }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
  }

 private:
  test::TempDir dir_;
  fs::path root_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> unset_;
};

// A failure: nothing on stdout, "错误: <message>" on stderr, status 1.
inline void expect_failure(const Outcome& o, const std::string& message) {
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "错误: " + message + "\n");
}

// A success: the report and one line feed on stdout, nothing on stderr, status 0.
inline void expect_report(const Outcome& o, const std::string& report) {
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, report + "\n");
}

// Entries of a directory tree (relative paths, files only), sorted.
inline std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the executable with fixed random draws (tests/e2e/fixed_random.c): byte i of every
// draw is 0xA5 ^ i, so keygen's key and verify's directory name are known in advance.
inline void fix_random(Sandbox& sb) {
  sb.set_env("LD_PRELOAD", DRAVIK_FIXED_RANDOM);
  // The sanitizer build wants its runtime first; the stand-in does not disturb it.
  sb.set_env("ASAN_OPTIONS", "verify_asan_link_order=0");
}
inline std::array<std::uint8_t, 32> fixed_seed() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  return seed;
}

// Environment for the executable run under strace: the sanitizer build's leak check
// cannot work under ptrace.
inline const std::pair<std::string, std::string> kTraced{"ASAN_OPTIONS", "detect_leaks=0"};

// Sets the umask of this process (and so of the programs it starts) for one scope.
struct ScopedUmask {
  mode_t old;
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
};

}  // namespace e2e
