#include "dvp/extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "dvp/hash.hpp"
#include "dvp/limits.hpp"
#include "dvp/unpack.hpp"
#include "support/file.hpp"
#include "support/io.hpp"
#include "support/workers.hpp"

namespace dvp {

namespace zip = support::zip;

namespace {

// A directory made by the extraction: one name below its parent, so that a deep tree
// costs its names once rather than every ancestor's path again for each directory.
struct DirNode {
  std::uint32_t parent = 0;
  std::size_t entry = 0;  // the entry that made it
  std::string name;
  bool gone = false;  // removed again
  // When nothing is kept: the carriers right inside it, and its directories still there.
  // With neither it is empty, and free to be moved to where a directory is wanted next.
  std::uint32_t carriers = 0;
  std::uint32_t kids = 0;
  bool offered = false;  // on the list of spares
};
struct DirKey {
  std::uint32_t parent;
  std::string_view name;  // a view of the node's own name
  bool operator==(const DirKey&) const = default;
};
struct DirKeyHash {
  std::size_t operator()(const DirKey& k) const noexcept {
    return std::hash<std::string_view>{}(k.name) ^ (k.parent * 0x9E3779B97F4A7C15ULL);
  }
};

// How many entries may be finished ahead of the one next in line: enough that a thread busy
// with a large file (tens of milliseconds) does not leave the others idle while they could
// go on with the small files after it. Each holds its path and messages, and the paths of
// all files fit in the signature block's cap.
constexpr std::size_t kRunAhead = 62;

// What one thread reuses from entry to entry.
struct ThreadState {
  ThreadState() { support::populate(buf.get(), kChunk); }
  zip::ReadScratch scratch;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunk);
  Sha256 sha;
  // When nothing is kept, the file this thread wrote last, open: it moves to the next
  // entry's name and is written over, which costs far less than making a file and removing
  // it again, and reuses its pages. It is cut only far below a large length (see
  // kCutAbove): what lies past an entry's bytes is never read, and is what an earlier entry
  // of this thread counted against the budget, so the carriers together hold no more than
  // the budget allows.
  support::Fd carrier;
  std::string carrier_path;
  std::size_t carrier_entry = 0;
  std::uint32_t carrier_dir = 0;   // the directory it is in
  std::uint64_t carrier_size = 0;  // its length
};

// A carrier longer than this that takes an entry of an eighth of its length or less is cut
// to it, while the other threads work: otherwise its pages are all freed at the end, with
// every thread waiting. Below it, cutting and growing the file again for each entry cost
// more than it saves (a tenth of the time of many small files).
constexpr std::uint64_t kCutAbove = std::uint64_t{1} << 20;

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
             const FileRows& signed_paths, std::uint64_t budget, bool discard,
             const ExtractOptions& options)
      : archive_(archive),
        artifacts_(artifacts),
        dest_(dest),
        signed_(signed_paths),
        budget_(budget),
        discard_(discard),
        file_mode_(options.file_mode),
        dir_mode_(options.dir_mode) {
    dirs_.push_back({});  // the destination itself
    // Room for every entry at once: the record is kept from a destructor, which must not
    // allocate (an exception there would end the process).
    files_.reserve(artifacts.size());
    moved_.assign(artifacts.size(), 0);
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

    support::run_ordered<EntryOutcome>(
        artifacts_.size() - first, workers, workers + kRunAhead,
        [&](std::size_t k, unsigned w, EntryOutcome& out) {
          extract(first + k, *threads_[w], out);
        },
        [&](std::size_t k, EntryOutcome& o) {
          const std::size_t i = first + k;
          TakeStep step = take_outcome(o, seq_total, budget_, signed_.find(o.path));
          switch (step.next) {
            case TakeStep::Next::Continue:
              seq_total += o.counted;
              return true;
            case TakeStep::Next::Restart:
              redo = i;
              return false;
            case TakeStep::Next::Fail:
              verdict = std::unexpected(std::move(*step.error));
              failed_at = i;
              return false;
          }
          return false;
        },
        [&](unsigned w) { let_go(*threads_[w]); });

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
    for (std::size_t i : files_) {
      if (moved_[i]) continue;
      if (auto path = artifact_path(archive_, artifacts_[i])) created.files.push_back(*path);
    }
    files_.clear();
    // Nodes are made after their parents; those removed again have no children left.
    std::vector<std::uint32_t> place(dirs_.size(), support::CreatedTree::kTop);
    for (std::uint32_t id = 1; id < dirs_.size(); ++id) {
      DirNode& d = dirs_[id];
      if (d.gone) continue;
      place[id] = static_cast<std::uint32_t>(created.dirs.size());
      created.dirs.push_back(
          {d.parent == 0 ? support::CreatedTree::kTop : place[d.parent], std::move(d.name)});
    }
    dirs_.resize(1);
    dir_ids_.clear();
    spares_.clear();
  }

 private:
  void extract(std::size_t i, ThreadState& t, EntryOutcome& out) {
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
    auto parent = make_parent(i, path);
    if (!parent) {
      out.stage = Stage::DirFailed;
      out.io = parent.error();
      return;
    }
    auto create_failed = [&](const support::IoError& e) {
      out.stage = Stage::CreateFailed;
      out.io = e;
      std::lock_guard lock(mutex_);
      leave(*parent);
    };
    // A new name only: a name already there (a link included) is not reused or followed.
    support::Fd made;
    const bool reused = discard_ && t.carrier.valid();
    if (reused) {
      if (::renameat2(dest_, t.carrier_path.c_str(), dest_, path.c_str(), RENAME_NOREPLACE) != 0)
        return create_failed(support::IoError::from_errno(errno));
      std::lock_guard lock(mutex_);
      moved_[t.carrier_entry] = 1;
      leave(t.carrier_dir);
    } else {
      auto file = support::open_at(dest_, path, O_WRONLY | O_CREAT | O_EXCL, file_mode_,
                                   support::Links::Refuse);
      if (!file) return create_failed(file.error());
      (discard_ ? t.carrier : made) = std::move(*file);
    }
    if (discard_) {
      t.carrier_path = path;
      t.carrier_entry = i;
      t.carrier_dir = *parent;
      if (!reused) t.carrier_size = 0;
    }
    const int fd = discard_ ? t.carrier.get() : made.get();
    // The file is on record, to be removed by whoever must.
    struct OnRecord {
      Extraction& x;
      std::size_t i;
      ~OnRecord() {
        std::lock_guard lock(x.mutex_);
        x.files_.push_back(i);
        x.moved_[i] = 0;
      }
    } record{*this, i};

    // A digest that cannot be taken fails as a read would: with the library's description.
    auto hash_failed = [&](const support::IoError& e) {
      out.stage = Stage::ReadFailed;
      out.io = e;
    };
    if (auto s = t.sha.start(); !s) return hash_failed(s.error());
    std::uint64_t written = 0;
    for (;;) {
      auto n = reader->read(t.buf.get(), kChunk);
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
      if (auto u = t.sha.update(std::string_view(t.buf.get(), *n)); !u)
        return hash_failed(u.error());
      if (auto w = support::pwrite_all(fd, t.buf.get(), *n, written); !w) {
        out.stage = Stage::WriteFailed;
        out.io = w.error();
        return;
      }
      written += *n;
      if (discard_) t.carrier_size = std::max(t.carrier_size, written);
    }
    if (discard_ && t.carrier_size > kCutAbove && written <= t.carrier_size / 8) {
      if (::ftruncate(fd, static_cast<off_t>(written)) != 0) {
        out.stage = Stage::WriteFailed;
        out.io = support::IoError::from_errno(errno);
        return;
      }
      t.carrier_size = written;
    }
    // A file that is kept is closed now; a carrier stays open for the next entry.
    if (auto c = made.close(); !c) {
      out.stage = Stage::WriteFailed;
      out.io = c.error();
      return;
    }
    auto hex = t.sha.finish_hex();
    if (!hex) return hash_failed(hex.error());
    out.digest = std::move(*hex);
  }

  // A thread has no entry left to start. When nothing is kept, its file goes now, and every
  // directory that nothing is in any more, while the others finish theirs: removing them
  // waits on the system (freeing the file's pages, the device's discard of a directory's
  // block), which would otherwise come after the last entry. Whatever cannot be removed
  // here stays on record and is removed at the end. A directory an entry started since
  // still wants is simply made again.
  void let_go(ThreadState& t) {
    if (!discard_ || !t.carrier.valid()) return;
    // The directory it is in cannot move while the file is in it.
    const bool gone =
        t.carrier.close().has_value() && ::unlinkat(dest_, t.carrier_path.c_str(), 0) == 0;
    std::lock_guard lock(mutex_);
    if (!gone) return;
    moved_[t.carrier_entry] = 1;
    leave(t.carrier_dir);
    while (!spares_.empty()) {
      const std::uint32_t s = spares_.back();
      spares_.pop_back();
      DirNode& d = dirs_[s];
      d.offered = false;
      if (d.gone || d.carriers != 0 || d.kids != 0) continue;  // taken again since
      if (::unlinkat(dest_, dir_path(s).c_str(), AT_REMOVEDIR) == 0) vacate(s);
    }
  }

  // Creates the missing directories above the entry `rel`, each once for the whole
  // extraction, and returns the one it goes in; when nothing is kept, that one is held for
  // the entry's file until it moves on (see leave). The walk goes down from the top, one
  // name at a time, and stops at the first failure: a path of thousands of levels costs one
  // lookup per level up to where the system refuses it, never a copy of every ancestor.
  std::expected<std::uint32_t, support::IoError> make_parent(std::size_t i,
                                                             const std::string& rel) {
    const auto last = rel.rfind('/');
    std::lock_guard lock(mutex_);
    auto held = [&](std::uint32_t id) {
      if (discard_) ++dirs_[id].carriers;
      return id;
    };
    if (last == std::string::npos) return held(0);
    const std::string_view parent = std::string_view(rel).substr(0, last);
    // Entries of one directory come together: the last parent found is tried first.
    if (parent == last_parent_ && !dirs_[last_parent_id_].gone) return held(last_parent_id_);
    std::uint32_t id = 0;
    for (std::size_t start = 0; start <= parent.size();) {
      std::size_t slash = parent.find('/', start);
      if (slash == std::string_view::npos) slash = parent.size();
      const std::string_view name = parent.substr(start, slash - start);
      if (auto it = dir_ids_.find(DirKey{id, name}); it != dir_ids_.end()) {
        id = it->second;
      } else {
        // Only directories made here are entered: a name already there, even a directory
        // or a link to one, is not reused.
        const std::string path(parent.substr(0, slash));
        // Room for every node on the list of spares, which is then added to without
        // allocating, as a file moves on.
        if (discard_) spares_.reserve(dirs_.size() + 1);
        if (!(discard_ && move_spare(id, path))) {
          if (::mkdirat(dest_, path.c_str(), dir_mode_) != 0)
            return std::unexpected(support::IoError::from_errno(errno));
          if (auto kept = owner_.restore(dest_, path.c_str()); !kept)
            return std::unexpected(kept.error());
        }
        dirs_.push_back({id, i, std::string(name)});
        ++dirs_[id].kids;
        const auto made = static_cast<std::uint32_t>(dirs_.size() - 1);
        dir_ids_.emplace(DirKey{id, dirs_.back().name}, made);
        id = made;
      }
      start = slash + 1;
    }
    last_parent_.assign(parent);
    last_parent_id_ = id;
    return held(id);
  }

  // A carrier has left the directory `id` (mutex held). Once no carrier and no directory is
  // in it, it may be moved to where one is wanted next: removing a directory costs the
  // system far more than renaming one, and what stays at the end is removed one by one.
  void leave(std::uint32_t id) {
    if (!discard_) return;
    --dirs_[id].carriers;
    offer_spare(id);
  }
  void offer_spare(std::uint32_t id) {
    DirNode& d = dirs_[id];
    if (id == 0 || d.gone || d.offered || d.carriers != 0 || d.kids != 0) return;
    d.offered = true;
    spares_.push_back(id);
  }

  // Moves an empty directory that nothing needs any more to `path`, right below `parent`
  // (mutex held). Its node goes and the caller makes a new one, so that a directory's node
  // still comes after its parent's. False when there is none or it cannot be moved.
  bool move_spare(std::uint32_t parent, const std::string& path) {
    std::optional<std::uint32_t> kept;  // the parent itself, which must stay
    bool moved = false;
    while (!moved && !spares_.empty()) {
      const std::uint32_t s = spares_.back();
      spares_.pop_back();
      DirNode& d = dirs_[s];
      if (d.gone || d.carriers != 0 || d.kids != 0) {  // taken again since
        d.offered = false;
        continue;
      }
      if (s == parent) {
        kept = s;
        continue;
      }
      if (::renameat2(dest_, dir_path(s).c_str(), dest_, path.c_str(), RENAME_NOREPLACE) != 0) {
        spares_.push_back(s);
        break;
      }
      d.offered = false;
      vacate(s);
      moved = true;
    }
    if (kept) spares_.push_back(*kept);
    return moved;
  }

  // A spare directory has left its place, moved or removed (mutex held): its node goes, and
  // its parent may now be empty in turn.
  void vacate(std::uint32_t id) {
    DirNode& d = dirs_[id];
    d.gone = true;
    dir_ids_.erase(DirKey{d.parent, d.name});
    --dirs_[d.parent].kids;
    offer_spare(d.parent);
  }

 public:
  // A kept tree's directories get the mode they were made with, where the owner's bits
  // were put back: the deepest first, since a parent may lose its search bit.
  Result<void> settle_dir_modes() {
    if (discard_ || !owner_.restoring()) return {};
    for (auto id = static_cast<std::uint32_t>(dirs_.size()); id-- > 1;) {
      if (dirs_[id].gone) continue;
      if (::fchmodat(dest_, dir_path(id).c_str(), owner_.made_mode(), 0) != 0)
        return std::unexpected(io_error(support::IoError::from_errno(errno)));
    }
    return {};
  }

 private:
  // The path of a directory made here, relative to the destination.
  std::string dir_path(std::uint32_t id) const {
    std::size_t len = 0;
    for (std::uint32_t k = id; k != 0; k = dirs_[k].parent) len += dirs_[k].name.size() + 1;
    std::string path(len - 1, '/');
    for (std::uint32_t k = id; k != 0; k = dirs_[k].parent) {
      len -= dirs_[k].name.size() + 1;
      path.replace(len, dirs_[k].name.size(), dirs_[k].name);
    }
    return path;
  }

  // Removes what entries from `first` on created: they come after the one that decided.
  void forget_from(std::size_t first) {
    std::lock_guard lock(mutex_);
    std::erase_if(files_, [&](std::size_t i) {
      if (i < first) return false;
      if (moved_[i]) return true;
      if (auto path = artifact_path(archive_, artifacts_[i])) ::unlinkat(dest_, path->c_str(), 0);
      return true;
    });
    // Children come after their parents: taken backwards, each is empty when reached,
    // unless an earlier entry, run at the same time, put something in it; it then stays,
    // as it would have taken the entries one after another.
    for (std::size_t id = dirs_.size(); id-- > 1;) {
      DirNode& d = dirs_[id];
      if (d.gone || d.entry < first) continue;
      const std::string path = dir_path(static_cast<std::uint32_t>(id));
      if (::unlinkat(dest_, path.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) continue;
      dir_ids_.erase(DirKey{d.parent, d.name});
      d.gone = true;
    }
    last_parent_.clear();
    last_parent_id_ = 0;
  }

  zip::Archive& archive_;
  const std::vector<Artifact>& artifacts_;
  const int dest_;
  const FileRows& signed_;
  const std::uint64_t budget_;
  const bool discard_;
  const unsigned file_mode_;
  const unsigned dir_mode_;
  std::atomic<std::uint64_t> in_use_{0};
  std::vector<std::unique_ptr<ThreadState>> threads_;
  std::mutex mutex_;          // guards the eight below
  std::deque<DirNode> dirs_;  // stable places: the map's keys view their names
  std::unordered_map<DirKey, std::uint32_t, DirKeyHash> dir_ids_;
  std::vector<std::uint32_t> spares_;  // directories that were empty when offered
  std::string last_parent_;
  std::uint32_t last_parent_id_ = 0;
  support::OwnerAccess owner_;  // of the directories made
  // Entries whose files are on disk; their paths are read again when needed, so a package
  // of long names holds none of them here.
  std::vector<std::size_t> files_;
  // Per entry: its file has since moved on to carry a later entry.
  std::vector<char> moved_;
};

}  // namespace

TakeStep take_outcome(const EntryOutcome& o, std::uint64_t taken, std::uint64_t budget,
                      std::optional<std::string_view> signed_digest) {
  auto fail = [](DvpError e) { return TakeStep{TakeStep::Next::Fail, std::move(e)}; };
  switch (o.stage) {
    case Stage::NameFailed:
      return fail(DvpError::zip(o.zip_text));
    case Stage::OpenFailed:
      return fail(DvpError::format(fmt::format("读取条目 {} 失败: {}", o.path, o.zip_text)));
    case Stage::DirFailed:
    case Stage::CreateFailed:
      return fail(io_error(o.io));
    default:
      break;
  }
  // One after another, the running total would pass the budget within the bytes this
  // entry yielded before anything else went wrong.
  if (saturating_add(taken, o.counted) > budget)
    return fail(DvpError::limit(std::string(kInflatedTooMuch)));
  // Other entries under way used the budget up; taken alone this one fits so far.
  if (o.stage == Stage::Stopped) return {TakeStep::Next::Restart, std::nullopt};
  if (o.stage == Stage::ReadFailed && o.archive_fault) return fail(DvpError::zip(o.io.message));
  if (o.stage == Stage::ReadFailed || o.stage == Stage::WriteFailed) return fail(io_error(o.io));
  if (!signed_digest || *signed_digest != o.digest) return fail(DvpError::tampered(o.path));
  return {TakeStep::Next::Continue, std::nullopt};
}

Result<void> extract_entries(zip::Archive& archive, const std::vector<Artifact>& artifacts,
                             int dest, const FileRows& signed_paths, std::uint64_t total,
                             std::uint64_t budget, unsigned workers,
                             const ExtractOptions& options) {
  // Where one entry's path is another's directory, the file must stay for the later entry
  // to fail on it as it would one after another.
  bool discard = options.discard;
  if ((workers > 1 || discard) && paths_overlap(archive, artifacts)) {
    workers = 1;
    discard = false;
  }
  Extraction x(archive, artifacts, dest, signed_paths, budget, discard, options);
  auto result = x.run(0, total, std::max(1u, workers));
  // A tree that is to go again keeps the owner's bits, which its removal needs.
  if (result && options.created == nullptr) result = x.settle_dir_modes();
  if (options.created) x.report_created(*options.created);
  return result;
}

}  // namespace dvp
