// An interrupt (SIGINT, SIGTERM, SIGHUP) at any moment of a long command: every temporary
// file and directory the run made is removed, what was there before stays as it was, and
// the process dies by that same signal without printing anything. Real signals are sent
// to the real executable while it works, on one worker thread and on two.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "e2e/harness.hpp"
#include "e2e/pkg_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Sandbox;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Eight libraries in two directories, so that two workers have files of their own.
constexpr int kLibraries = 8;
constexpr std::uint64_t kLibrarySize = 32 * kMiB;
// verify unpacks at most 200 MiB.
constexpr std::uint64_t kUnpackedSize = 24 * kMiB;
const std::string kOldPackage = "the package an earlier build left";

// Bytes with four random bits each: DEFLATE halves them slowly, so a build of a few
// hundred MiB stays busy long enough to be interrupted. One block, made once, repeats at a
// distance DEFLATE cannot see, which keeps making the files cheap (also under sanitizers).
const std::string& noise_block() {
  static const std::string block = [] {
    std::string b(4 * kMiB, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < b.size(); i += 16) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const std::uint64_t low = x & 0x0F0F0F0F0F0F0F0Fu, high = (x >> 4) & 0x0F0F0F0F0F0F0F0Fu;
      std::memcpy(&b[i], &low, sizeof low);
      std::memcpy(&b[i + 8], &high, sizeof high);
    }
    return b;
  }();
  return block;
}

void write_semi_compressible(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string& block = noise_block();
  for (std::uint64_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

std::string library_path(int i) {
  return std::string(i % 2 ? "lib/b/" : "lib/a/") + "part" + std::to_string(i) + ".so";
}

// Bytes below a directory, or 0 when it is gone.
std::uint64_t bytes_below(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

// The entry of `dir` whose name contains `part`, or an empty path.
fs::path entry_with(const fs::path& dir, const std::string& part) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(part) != std::string::npos) return it->path();
  return {};
}

// build (its temporary package beside --out), build --strip (the staging copy in TMPDIR),
// verify (its unpack directory in TMPDIR), verify --out (its staging directory beside the
// target).
enum class Job { Build, Strip, Verify, VerifyOut };
// When the signal goes: as soon as the program runs, once its temporary file or directory
// exists, or once the work in it is well under way (for --strip: while strip runs).
enum class Point { AtStart, Appeared, Working };

// What one job runs, and how a test sees how far it got.
struct Scene {
  std::vector<std::string> args;
  std::function<fs::path()> temporary;  // the run's temporary file or directory, once made
  std::function<bool(const fs::path&)> working;
};

// A fake strip tool that records its signal mask where the test can read it, then waits
// to be interrupted.
void install_slow_strip(const Sandbox& sb) {
  const std::string body =
      "#!/bin/sh\n"
      "[ \"$1\" = --version ] && exit 0\n"
      "grep SigBlk /proc/self/status > \"$STRIP_MARK.tmp\" && mv \"$STRIP_MARK.tmp\" "
      "\"$STRIP_MARK\"\n"
      "exec sleep 60\n";
  sb.script("llvm-strip", body);
  sb.script("strip", body);
}

std::string signing_key(const Sandbox& sb) {
  e2e::Outcome o = sb.run({"keygen", "--out", "keys"});
  EXPECT_EQ(o.status, 0) << o.err;
  return fs::relative(entry_with(sb.path("keys"), ".signing.json"), sb.root()).string();
}

Scene prepare(const Sandbox& sb, Job job) {
  if (job == Job::Verify || job == Job::VerifyOut) {
    // Zeros pack small and fast, and unpack to hundreds of MiB on disk.
    std::vector<pkgfx::File> files;
    for (int i = 0; i < kLibraries; ++i) files.push_back({library_path(i), "", kUnpackedSize});
    auto signer = pkgfx::Signer::generate();
    pkgfx::write_package(sb.path("big.dvp").string(), signer, R"({"name": "app"})", files);
    sb.write("a.pub.json", signer.pub_json("a"));
    std::vector<std::string> args{"verify", "big.dvp", "--pubkey", "a.pub.json"};
    auto filled = [](const fs::path& dir) { return bytes_below(dir) >= 16 * kMiB; };
    if (job == Job::Verify)
      return {args, [&sb] { return entry_with(sb.tmp(), "dvp-verify-"); }, filled};
    args.insert(args.end(), {"--out", "out/app"});
    return {args, [&sb] { return entry_with(sb.path("out"), ".dvp-stage-"); }, filled};
  }
  sb.write("app/manifest.json", R"({"name": "app", "version": "1"})");
  for (int i = 0; i < kLibraries; ++i)
    write_semi_compressible(sb.path("app/" + library_path(i)), kLibrarySize);
  std::vector<std::string> args{"build", "app", "--key", signing_key(sb), "--out", "out/a.dvp"};
  if (job == Job::Build) {
    return {args, [&sb] { return entry_with(sb.path("out"), ".tmp-"); },
            [](const fs::path& file) {
              std::error_code ec;
              const auto size = fs::file_size(file, ec);
              return !ec && size >= 4 * kMiB;
            }};
  }
  install_slow_strip(sb);
  args.push_back("--strip");
  return {args, [&sb] { return entry_with(sb.tmp(), "dravik-cli-strip-"); },
          [&sb](const fs::path&) { return fs::exists(sb.path("stripping")); }};
}

// The executable started in its own process group (as a shell starts a job), its output
// kept in files outside the directories compared.
class Child {
 public:
  Child(const Sandbox& sb, const std::vector<std::string>& args, unsigned workers) {
    std::vector<std::string> env{
        "TMPDIR=" + sb.tmp().string(),
        "PATH=" + sb.path("bin").string() + ":" + std::getenv("PATH"),
        "DRAVIK_WORKERS=" + std::to_string(workers),
        "STRIP_MARK=" + sb.path("stripping").string(),
    };
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      if (!std::any_of(env.begin(), env.end(),
                       [&](const std::string& s) { return s.starts_with(name); }))
        env.emplace_back(entry);
    }
    const std::string out = sb.path("stdout").string(), err = sb.path("stderr").string();
    std::vector<char*> argv{const_cast<char*>(DRAVIK_EXE)};
    std::vector<std::string> arg_store(args);
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Closed by the exec, so that the parent knows the executable itself is running.
    int started[2];
    EXPECT_EQ(::pipe2(started, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
      if (::chdir(sb.root().c_str()) != 0) ::_exit(126);
      ::execve(DRAVIK_EXE, argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(started[1]);
    char c;
    while (::read(started[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) wait();
  }

  bool ended() {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  // Polls `reached` until it holds; false when the process ended first.
  bool wait_for(const std::function<bool()>& reached) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < give_up) {
      if (reached()) return true;
      if (ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // A terminal sends its interrupt to the whole job; kill(1) to one process.
  void signal(int sig, bool whole_group) { ::kill(whole_group ? -pid_ : pid_, sig); }
  // The raw wait status. Whatever the run left running in its group (a stand-in tool
  // still sleeping) is killed once the executable has ended.
  int wait() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!ended() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// What the directories a run may write to hold: TMPDIR and the output's directory.
std::vector<std::string> snapshot(const Sandbox& sb) {
  std::vector<std::string> all;
  for (const char* dir : {"tmp", "out"})
    for (const auto& e : e2e::tree(sb.path(dir))) all.push_back(std::string(dir) + "/" + e);
  return all;
}

struct Case {
  std::string name;
  Job job;
  int sig;
  Point point;
  unsigned workers;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Interrupt : public ::testing::TestWithParam<Case> {};

TEST_P(Interrupt, LeavesNothingBehind) {
  const Case& c = GetParam();
  Sandbox sb;
  // What was there before: an earlier package at --out and someone's files in TMPDIR.
  sb.write("out/a.dvp", kOldPackage);
  sb.write("tmp/keep/notes.txt", "not the tool's");
  const Scene scene = prepare(sb, c.job);
  const auto before = snapshot(sb);

  Child child(sb, scene.args, c.workers);
  if (c.point != Point::AtStart) {
    fs::path temporary;
    const bool reached = child.wait_for([&] {
      if (temporary.empty()) temporary = scene.temporary();
      return !temporary.empty() && (c.point == Point::Appeared || scene.working(temporary));
    });
    ASSERT_TRUE(reached) << "the run ended before the point of interrupt: " << sb.read("stderr");
  }
  child.signal(c.sig, c.sig == SIGINT);
  const int status = child.wait();

  ASSERT_TRUE(WIFSIGNALED(status))
      << "exit status " << WEXITSTATUS(status) << ": " << sb.read("stderr");
  EXPECT_EQ(WTERMSIG(status), c.sig);
  EXPECT_EQ(snapshot(sb), before);
  EXPECT_EQ(sb.read("out/a.dvp"), kOldPackage);
  EXPECT_EQ(sb.read("tmp/keep/notes.txt"), "not the tool's");
  EXPECT_EQ(sb.read("stdout"), "");
  EXPECT_EQ(sb.read("stderr"), "");
}

std::vector<Case> cases() {
  struct JobName {
    Job job;
    const char* name;
  };
  struct SignalName {
    int sig;
    const char* name;
  };
  struct PointName {
    Point point;
    const char* name;
  };
  std::vector<Case> out;
  for (auto [job, job_name] :
       {JobName{Job::Build, "Build"}, JobName{Job::Strip, "Strip"}, JobName{Job::Verify, "Verify"},
        JobName{Job::VerifyOut, "VerifyOut"}}) {
    for (auto [sig, sig_name] :
         {SignalName{SIGINT, "Int"}, SignalName{SIGTERM, "Term"}, SignalName{SIGHUP, "Hup"}}) {
      for (auto [point, point_name] :
           {PointName{Point::AtStart, "AtStart"}, PointName{Point::Appeared, "Appeared"},
            PointName{Point::Working, "Working"}}) {
        // Every signal at every point on two workers; on one, an interrupt at the busiest
        // point, whose cleanup takes the same path whichever signal it was.
        for (unsigned workers : {1u, 2u}) {
          if (workers == 1 && (point != Point::Working || sig != SIGINT)) continue;
          out.push_back(
              {std::string(job_name) + sig_name + point_name + "Workers" + std::to_string(workers),
               job, sig, point, workers});
        }
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Jobs, Interrupt, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// The programs --strip runs get the interrupt signals as a shell would give them, not
// blocked as the tool keeps them for itself, and the file size limit's signal not ignored.
TEST(InterruptChildren, StartWithSignalsUnblocked) {
  Sandbox sb;
  sb.write("app/manifest.json", R"({"name": "app", "version": "1"})");
  sb.write("app/lib/a.so", "library");
  const std::string key = signing_key(sb);
  // bash, since dash clears the mask it was started with.
  const std::string body =
      "#!/bin/bash\n"
      "[ \"$1\" = --version ] && exit 0\n"
      "grep -e SigBlk -e SigIgn /proc/self/status > \"$STRIP_MARK\"\n";
  sb.script("llvm-strip", body);
  sb.script("strip", body);
  sb.set_env("STRIP_MARK", sb.path("stripping").string());
  e2e::Outcome o = sb.run({"build", "app", "--key", key, "--out", "a.dvp", "--strip"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream lines(sb.read("stripping"));
  std::string label, ignored_label;
  std::uint64_t blocked = ~0ull, ignored = ~0ull;
  lines >> label >> std::hex >> blocked >> ignored_label >> ignored;
  ASSERT_EQ(label, "SigBlk:");
  ASSERT_EQ(ignored_label, "SigIgn:");
  const std::uint64_t interrupts =
      1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1) | 1ull << (SIGHUP - 1);
  EXPECT_EQ(blocked & interrupts, 0u) << std::hex << blocked;
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << std::hex << ignored;
}

}  // namespace
