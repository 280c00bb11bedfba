#include "dvp/extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "dvp/hash.hpp"
#include "dvp/unpack.hpp"
#include "support/file.hpp"
#include "support/workers.hpp"

namespace dvp {

namespace zip = support::zip;

namespace {

constexpr std::string_view kInflatedTooMuch = "实际解压量超上限（头声明不实）";

// Lets directory paths be looked up by a view of an entry's path, without a copy.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// How far one entry got, and what it met first.
enum class Stage {
  Done,
  NameFailed,    // the entry's name could not be read again
  OpenFailed,    // the entry could not be opened by its name
  DirFailed,     // its parent directory could not be created
  CreateFailed,  // its file could not be created
  ReadFailed,    // inflating failed
  WriteFailed,   // writing or closing its file failed
  Stopped,       // the bytes under way on all threads passed the budget
};

struct Outcome {
  Stage stage = Stage::Done;
  std::string path;  // the entry's package path, read again
  std::string zip_text;
  support::IoError io;
  // Inflated bytes taken from the entry: all of them, or those read before a failed read,
  // or up to and including a chunk that could not be written or that passed the budget.
  std::uint64_t counted = 0;
  std::string digest;
  bool archive_fault = false;  // a read failed on the archive's own fault
};

// What one thread reuses from entry to entry.
struct ThreadState {
  zip::ReadScratch scratch;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(support::kChunk);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// The package path of an artifact, read again from the archive. A stored name that is not
// the path itself normalises to it (it did so when the entries were listed).
std::expected<std::string, zip::ZipError> artifact_path(zip::Archive& archive, const Artifact& a) {
  auto name = archive.entry_name(a.index);
  if (!name || a.stored_as_path) return name;
  auto path = normalize_pkg_path(*name);
  return path ? std::move(*path) : std::move(*name);
}

// 64-bit FNV-1a, taken byte by byte, so that the hash of each prefix of a path comes on
// the way.
constexpr std::uint64_t kFnvBasis = 14695981039346656037u;
constexpr std::uint64_t kFnvPrime = 1099511628211u;

// True when one entry's path is a parent directory of another's. Taken one after another,
// the earlier of the two decides which of them fails; taken at once, either might, so such
// a package is extracted by one thread. Paths are read again and compared by hash: a false
// match only costs the second thread, and so does a path that cannot be read.
bool paths_overlap(zip::Archive& archive, const std::vector<Artifact>& artifacts) {
  std::unordered_set<std::uint64_t> paths;
  for (const Artifact& a : artifacts) {
    auto path = artifact_path(archive, a);
    if (!path) return true;
    std::uint64_t h = kFnvBasis;
    for (char c : *path) h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
    paths.insert(h);
  }
  for (const Artifact& a : artifacts) {
    auto path = artifact_path(archive, a);
    if (!path) return true;
    std::uint64_t h = kFnvBasis;
    for (char c : *path) {
      if (c == '/' && paths.contains(h)) return true;
      h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
    }
  }
  return false;
}

class Extraction {
 public:
  // `discard`: each file goes again once written and digested (see extract_entries).
  Extraction(zip::Archive& archive, const std::vector<Artifact>& artifacts, int dest,
             const FileRows& signed_paths, std::uint64_t budget, bool discard)
      : archive_(archive),
        artifacts_(artifacts),
        dest_(dest),
        signed_(signed_paths),
        budget_(budget),
        discard_(discard) {
    known_dirs_.insert("");  // the destination itself
  }

  // Entries [first, artifacts.size()) on `workers` threads, `total` bytes counted so far.
  Result<void> run(std::size_t first, std::uint64_t total, unsigned workers) {
    in_use_.store(total);
    threads_.clear();
    threads_.resize(std::max(1u, workers));
    for (auto& t : threads_) t = std::make_unique<ThreadState>();
    std::uint64_t seq_total = total;
    std::optional<Result<void>> verdict;
    std::optional<std::size_t> redo;  // first entry whose outcome the budget left open
    std::size_t failed_at = artifacts_.size();

    support::run_ordered<Outcome>(
        artifacts_.size() - first, workers, workers + 2,
        [&](std::size_t k, unsigned w, Outcome& out) { extract(first + k, *threads_[w], out); },
        [&](std::size_t k, Outcome& o) {
          const std::size_t i = first + k;
          const std::string& path = o.path;
          auto fail = [&](DvpError e) {
            verdict = std::unexpected(std::move(e));
            failed_at = i;
            return false;
          };
          switch (o.stage) {
            case Stage::NameFailed:
              return fail(DvpError::zip(o.zip_text));
            case Stage::OpenFailed:
              return fail(DvpError::format(fmt::format("读取条目 {} 失败: {}", path, o.zip_text)));
            case Stage::DirFailed:
            case Stage::CreateFailed:
              return fail(DvpError::io(o.io));
            default:
              break;
          }
          // One after another, the running total would pass the budget within the bytes
          // this entry yielded before anything else went wrong.
          if (saturating_add(seq_total, o.counted) > budget_)
            return fail(DvpError::limit(std::string(kInflatedTooMuch)));
          if (o.stage == Stage::Stopped) {
            // Other entries under way used the budget up; taken alone this one fits so far.
            redo = i;
            return false;
          }
          if (o.stage == Stage::ReadFailed && o.archive_fault)
            return fail(DvpError::zip(o.io.message));
          if (o.stage == Stage::ReadFailed || o.stage == Stage::WriteFailed)
            return fail(DvpError::io(o.io));
          seq_total += o.counted;
          auto want = signed_.find(path);
          if (!want || *want != o.digest) return fail(DvpError::tampered(path));
          return true;
        });

    if (redo) {
      // Start again from that entry alone, with what is on disk matching the count.
      forget_from(*redo);
      return run(*redo, seq_total, 1);
    }
    forget_from(failed_at + 1);
    return verdict ? *verdict : Result<void>{};
  }

  // Hands over the lists of what is left on disk.
  void report_created(support::CreatedTree& created) {
    for (auto& f : files_) created.files.push_back(std::move(f.second));
    for (auto& d : new_dirs_) created.dirs.push_back(std::move(d.second));
    files_.clear();
    new_dirs_.clear();
  }

 private:
  void extract(std::size_t i, ThreadState& t, Outcome& out) {
    out.stage = Stage::Done;
    out.archive_fault = false;
    out.counted = 0;
    out.digest.clear();
    const Artifact& a = artifacts_[i];
    auto read_path = artifact_path(archive_, a);
    if (!read_path) {
      out.stage = Stage::NameFailed;
      out.zip_text = read_path.error().text;
      return;
    }
    out.path = std::move(*read_path);
    const std::string& path = out.path;
    // Every entry header was opened by the scan, so opening only reads the archive. An
    // entry stored under another name is looked for by its path, and not found.
    auto reader = a.stored_as_path ? archive_.open_entry(a.index, &t.scratch)
                                   : archive_.open_by_name(path, &t.scratch);
    if (!reader) {
      out.stage = Stage::OpenFailed;
      out.zip_text = reader.error().text;
      return;
    }
    if (auto made = make_parent(i, path); !made) {
      out.stage = Stage::DirFailed;
      out.io = made.error();
      return;
    }
    // A new file only: a name already there (a link included) is not reused or followed.
    auto file =
        support::open_at(dest_, path, O_WRONLY | O_CREAT | O_EXCL, 0666, support::Links::Refuse);
    if (!file) {
      out.stage = Stage::CreateFailed;
      out.io = file.error();
      return;
    }
    // The file is on record, to be removed by whoever must, unless it is gone already.
    struct OnRecord {
      Extraction& x;
      std::size_t i;
      const std::string& path;
      bool removed = false;
      ~OnRecord() {
        if (removed) return;
        std::lock_guard lock(x.mutex_);
        x.files_.emplace_back(i, path);
      }
    } record{*this, i, path};

    EVP_DigestInit_ex(t.md.get(), EVP_sha256(), nullptr);
    for (;;) {
      auto n = reader->read(t.buf.get(), support::kChunk);
      if (!n) {
        out.stage = Stage::ReadFailed;
        out.io = n.error();
        out.archive_fault = reader->archive_fault();
        return;
      }
      if (*n == 0) break;
      out.counted = saturating_add(out.counted, *n);
      if (in_use_.fetch_add(*n) + *n > budget_) {
        out.stage = Stage::Stopped;
        return;
      }
      EVP_DigestUpdate(t.md.get(), t.buf.get(), *n);
      if (auto w = support::write_all(file->get(), std::string_view(t.buf.get(), *n)); !w) {
        out.stage = Stage::WriteFailed;
        out.io = w.error();
        return;
      }
    }
    if (auto c = file->close(); !c) {
      out.stage = Stage::WriteFailed;
      out.io = c.error();
      return;
    }
    // Removed while the system still has it at hand, which costs far less than later.
    if (discard_) record.removed = ::unlinkat(dest_, path.c_str(), 0) == 0;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(t.md.get(), digest.data(), &len);
    out.digest = to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
  }

  // Creates the missing directories above the entry `rel`, each once for the whole
  // extraction. Known directories always include their ancestors, so the walk goes down
  // from the top and stops at the first failure: a path of thousands of levels costs one
  // lookup per level up to where the system refuses it, never a copy of every ancestor.
  std::expected<void, support::IoError> make_parent(std::size_t i, const std::string& rel) {
    const auto last = rel.rfind('/');
    const std::string_view parent =
        last == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, last);
    std::lock_guard lock(mutex_);
    if (known_dirs_.contains(parent)) return {};
    for (std::size_t end = 0; end != std::string_view::npos;) {
      end = parent.find('/', end + 1);
      const std::string_view dir = parent.substr(0, end);
      if (known_dirs_.contains(dir)) continue;
      // Only directories made here are entered: a name already there, even a directory or
      // a link to one, is not reused.
      std::string name(dir);
      if (::mkdirat(dest_, name.c_str(), 0777) != 0)
        return std::unexpected(support::IoError::from_errno(errno));
      new_dirs_.emplace_back(i, name);
      known_dirs_.insert(std::move(name));
    }
    return {};
  }

  // Removes what entries from `first` on created: they come after the one that decided.
  void forget_from(std::size_t first) {
    std::lock_guard lock(mutex_);
    std::erase_if(files_, [&](const auto& f) {
      if (f.first < first) return false;
      ::unlinkat(dest_, f.second.c_str(), 0);
      return true;
    });
    for (auto it = new_dirs_.rbegin(); it != new_dirs_.rend(); ++it) {
      if (it->first < first) continue;
      ::unlinkat(dest_, it->second.c_str(), AT_REMOVEDIR);
      known_dirs_.erase(it->second);
    }
    std::erase_if(new_dirs_, [&](const auto& d) { return d.first >= first; });
  }

  zip::Archive& archive_;
  const std::vector<Artifact>& artifacts_;
  const int dest_;
  const FileRows& signed_;
  const std::uint64_t budget_;
  const bool discard_;
  std::atomic<std::uint64_t> in_use_{0};
  std::vector<std::unique_ptr<ThreadState>> threads_;
  std::mutex mutex_;  // guards the three below
  std::unordered_set<std::string, PathHash, std::equal_to<>> known_dirs_;
  std::vector<std::pair<std::size_t, std::string>> files_;
  std::vector<std::pair<std::size_t, std::string>> new_dirs_;
};

}  // namespace

Result<void> extract_entries(zip::Archive& archive, const std::vector<Artifact>& artifacts,
                             int dest, const FileRows& signed_paths, std::uint64_t total,
                             std::uint64_t budget, unsigned workers,
                             support::CreatedTree* created) {
  // Where one entry's path is another's directory, the file must stay for the later entry
  // to fail on it as it would one after another.
  bool discard = created != nullptr;
  if ((workers > 1 || discard) && paths_overlap(archive, artifacts)) {
    workers = 1;
    discard = false;
  }
  Extraction x(archive, artifacts, dest, signed_paths, budget, discard);
  auto result = x.run(0, total, std::max(1u, workers));
  if (created) x.report_created(*created);
  return result;
}

}  // namespace dvp
