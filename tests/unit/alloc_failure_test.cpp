// Running out of memory anywhere in a build, a verify or an install: the failure reaches
// the caller as an exception, and no private directory or temporary file the call made is
// left behind. Every allocation
// of a call is made to fail in turn, one per run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <dvp/dvp.hpp>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "common.hpp"

namespace {

// The allocation that fails: counts down to it, then -1 (none).
std::atomic<long> g_fail_in{-1};

void* allocate(std::size_t n) {
  if (g_fail_in.load(std::memory_order_relaxed) >= 0 && g_fail_in.fetch_sub(1) == 0)
    throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

namespace fs = std::filesystem;

// Names in `dir`, each the caller's leftovers when found after a failed call.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `call` with the n-th allocation failing, for n = 0, 1, ... until a run needs fewer
// allocations than n, which must then succeed. After every run and `tidy`, `scratch` must
// hold what it held before.
template <typename Call, typename Tidy>
void fail_each_allocation(const fs::path& scratch, Call call, Tidy tidy) {
  const std::vector<std::string> before = names_in(scratch);
  for (long n = 0;; ++n) {
    std::optional<bool> ok;
    g_fail_in = n;
    try {
      ok = call().has_value();
    } catch (const std::bad_alloc&) {
    }
    const bool reached = g_fail_in.exchange(-1) < 0;
    tidy();
    ASSERT_EQ(names_in(scratch), before) << "allocation " << n;
    if (!reached) {
      EXPECT_EQ(ok, true);
      EXPECT_GT(n, 100);  // the sweep reached into the unpack
      return;
    }
  }
}

class AllocFailure : public testing::TestWithParam<unsigned> {};

TEST_P(AllocFailure, LeavesNothingBehind) {
  test::TempDir dir;
  for (int i = 0; i < 6; ++i)
    dir.write("app/lib/f" + std::to_string(i) + ".bin", std::string(70000 + i, 'a' + i));
  dir.write("app/manifest.json",
            R"({"name": "app", "version": "1.0.0", "entry": "lib/f0.bin", "dvp": {"format": 1}})");
  const dvp::SigningKey key = *dvp::generate_signing_key();
  ASSERT_TRUE(dvp::pack_dir(dir.file("app"), key, dir.file("app.dvp")));
  dvp::TrustStore store;
  (void)store.add(key.public_key, "");
  fs::create_directories(dir.file("tmp"));
  fs::create_directories(dir.file("out"));
  fs::create_directories(dir.file("pkgs"));
  const dvp::Settings settings{GetParam(), dir.file("tmp")};

  fail_each_allocation(
      dir.file("tmp"), [&] { return dvp::verify_package(dir.file("app.dvp"), store, settings); },
      [] {});
  fail_each_allocation(
      dir.file("out"),
      [&] {
        return dvp::unpack_package(dir.file("app.dvp"), dir.file("out/app"), store, dvp::Limits{},
                                   settings);
      },
      [&] { fs::remove_all(dir.file("out/app")); });
  fail_each_allocation(
      dir.file("pkgs"),
      [&] { return dvp::pack_dir(dir.file("app"), key, dir.file("pkgs/app.dvp"), settings); },
      [&] { fs::remove(dir.file("pkgs/app.dvp")); });
}

INSTANTIATE_TEST_SUITE_P(Workers, AllocFailure, testing::Values(1u, 2u));

// A build that strips libraries copies the directory into a private stage under TMPDIR
// first; that stage goes too, however early the build fails.
TEST(AllocFailureBuild, StrippingLeavesNoStage) {
  test::TempDir dir;
  dir.write("app/lib/f.bin", std::string(70000, 'a'));
  dir.write("app/manifest.json",
            R"({"name": "app", "version": "1.0.0", "entry": "lib/f.bin", "dvp": {"format": 1}})");
  const dvp::SigningKey key = *dvp::generate_signing_key();
  const auto keys = dvp::write_key_files(dir.file("keys"), key, "k");
  ASSERT_TRUE(keys);
  fs::create_directories(dir.file("tmp"));
  fs::create_directories(dir.file("pkgs"));
  struct TmpDirFor {  // TMPDIR for this test only
    std::optional<std::string> old;
    explicit TmpDirFor(const std::string& path) {
      if (const char* v = std::getenv("TMPDIR")) old = v;
      ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~TmpDirFor() { old ? ::setenv("TMPDIR", old->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } tmp(dir.file("tmp"));
  const std::vector<std::string> args{dir.file("app"),          "--key",  keys->signing, "--out",
                                      dir.file("pkgs/app.dvp"), "--strip"};
  // binutils' strip comes with the compiler.
  ASSERT_TRUE(cli::cmd_build(args).has_value());
  fs::remove(dir.file("pkgs/app.dvp"));
  fail_each_allocation(
      dir.file("tmp"), [&] { return cli::cmd_build(args); },
      [&] { fs::remove(dir.file("pkgs/app.dvp")); });
}

}  // namespace
