// The decision that keeps extraction on two threads equal to one after another: each entry's
// outcome, taken in entry order, continues, fails with the message one thread would give,
// or sends the extraction back to one thread from that entry.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dvp/extract.hpp"

namespace {

using dvp::EntryOutcome;
using dvp::Stage;
using Next = dvp::TakeStep::Next;

constexpr std::uint64_t kBudget = 100;
const std::string kDigest(64, 'a');

struct Case {
  const char* what;
  Stage stage;
  std::uint64_t taken;    // bytes of the entries before
  std::uint64_t counted;  // bytes this entry yielded
  bool archive_fault;
  std::optional<std::string> signed_digest;
  Next next;
  std::string message;  // display of the failure
};

TEST(TakeOutcome, DecidesAsOneThreadWould) {
  const std::string eio = "IO 错误: Input/output error (os error 5)";
  const std::vector<Case> cases = {
      {"intact", Stage::Done, 10, 20, false, kDigest, Next::Continue, ""},
      {"fills the budget exactly", Stage::Done, 80, 20, false, kDigest, Next::Continue, ""},
      {"passes the budget", Stage::Done, 81, 20, false, kDigest, Next::Fail,
       "超出解包限制: 实际解压量超上限（头声明不实）"},
      {"saturating sum", Stage::Done, UINT64_MAX - 1, 5, false, kDigest, Next::Fail,
       "超出解包限制: 实际解压量超上限（头声明不实）"},
      {"digest differs", Stage::Done, 0, 1, false, std::string(64, 'b'), Next::Fail,
       "文件被篡改: lib/a.so"},
      {"path not signed", Stage::Done, 0, 1, false, std::nullopt, Next::Fail,
       "文件被篡改: lib/a.so"},
      // Stopped by the bytes under way on all threads: alone it fits so far, so again on one.
      {"stopped, fits alone", Stage::Stopped, 10, 50, false, kDigest, Next::Restart, ""},
      {"stopped, passes alone too", Stage::Stopped, 60, 50, false, kDigest, Next::Fail,
       "超出解包限制: 实际解压量超上限（头声明不实）"},
      // A failure before any byte was read wins over the budget; after, the budget first.
      {"name unreadable", Stage::NameFailed, 200, 0, false, kDigest, Next::Fail,
       "zip 包损坏: bad name"},
      {"not found by its path", Stage::OpenFailed, 200, 0, false, kDigest, Next::Fail,
       "包格式错误: 读取条目 lib/a.so 失败: bad name"},
      {"directory refused", Stage::DirFailed, 200, 0, false, kDigest, Next::Fail, eio},
      {"file refused", Stage::CreateFailed, 0, 0, false, kDigest, Next::Fail, eio},
      {"read failed past the budget", Stage::ReadFailed, 90, 20, true, kDigest, Next::Fail,
       "超出解包限制: 实际解压量超上限（头声明不实）"},
      {"archive's fault", Stage::ReadFailed, 0, 20, true, kDigest, Next::Fail,
       "zip 包损坏: invalid Zip archive: entry data differs from its declared size"},
      {"read failed", Stage::ReadFailed, 0, 20, false, kDigest, Next::Fail, eio},
      {"write failed", Stage::WriteFailed, 0, 20, false, kDigest, Next::Fail, eio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryOutcome o;
    o.stage = c.stage;
    o.path = "lib/a.so";
    o.zip_text = "bad name";
    // The reader tells an archive's fault by its own text; the system's failures by errno.
    o.io = c.archive_fault ? support::IoError::custom(
                                 "invalid Zip archive: entry data differs from its declared size")
                           : support::IoError::from_errno(5);
    o.counted = c.counted;
    o.digest = kDigest;
    o.archive_fault = c.archive_fault;
    const auto signed_digest =
        c.signed_digest ? std::optional<std::string_view>(*c.signed_digest) : std::nullopt;
    const dvp::TakeStep step = dvp::take_outcome(o, c.taken, kBudget, signed_digest);
    EXPECT_EQ(step.next, c.next);
    EXPECT_EQ(step.error ? step.error->display() : "", c.message);
  }
}

}  // namespace
