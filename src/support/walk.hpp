// The one directory walker. Prints nothing.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "support/io.hpp"

namespace support {

// What stat, following links, says of an entry; Other includes an entry it cannot stat
// (a dangling link and the like).
enum class EntryKind { Directory, Regular, Other };

struct TreeEntry {
  std::string path;  // the directory's path joined with the name
  std::string name;  // as the system lists it
  EntryKind kind = EntryKind::Other;
};

enum class ListOrder { AsListed, Sorted };

// What a walk does at each step; E is the caller's error type. An empty function does
// nothing and succeeds.
template <class E>
struct TreeVisitor {
  // Before a directory (the root too) is listed; a failure ends the walk.
  std::function<std::expected<void, E>(const std::string& dir)> enter;
  // A directory that cannot be listed: {} goes on without it. Empty: the walk goes on.
  std::function<std::expected<void, E>(const std::string& dir, const IoError& error)> unlisted;
  // Every entry that is not a directory, in listing order.
  std::function<std::expected<void, E>(const TreeEntry& entry)> file;
};

namespace walk_detail {

using DirId = std::pair<dev_t, ino_t>;
using Path = std::set<DirId>;

inline EntryKind kind_of(const std::string& path, std::optional<DirId>& id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return EntryKind::Other;
  if (S_ISDIR(st.st_mode)) {
    id = DirId{st.st_dev, st.st_ino};
    return EntryKind::Directory;
  }
  return S_ISREG(st.st_mode) ? EntryKind::Regular : EntryKind::Other;
}

template <class E>
std::expected<void, E> walk_dir(const std::string& dir, ListOrder order, const TreeVisitor<E>& v,
                                Path& on_path) {
  if (v.enter) {
    if (auto r = v.enter(dir); !r) return r;
  }
  auto names = list_dir(dir);
  if (!names) {
    if (v.unlisted) return v.unlisted(dir, names.error());
    return {};
  }
  if (order == ListOrder::Sorted) std::sort(names->begin(), names->end());
  for (auto& name : *names) {
    TreeEntry entry{join_path(dir, name), std::move(name), EntryKind::Other};
    std::optional<DirId> id;
    entry.kind = kind_of(entry.path, id);
    if (entry.kind == EntryKind::Directory) {
      // A directory already on the way down is a link cycle: entering it again would
      // repeat the tree under ever longer paths.
      if (!on_path.insert(*id).second) continue;
      auto r = walk_dir(entry.path, order, v, on_path);
      on_path.erase(*id);
      if (!r) return r;
      continue;
    }
    if (v.file) {
      if (auto r = v.file(entry); !r) return r;
    }
  }
  return {};
}

}  // namespace walk_detail

// Walks the tree below `root` depth first, following symbolic links, and never enters a
// directory (by device and inode) that is already on the current path.
template <class E>
std::expected<void, E> walk_tree(const std::string& root, ListOrder order,
                                 const TreeVisitor<E>& visitor) {
  walk_detail::Path on_path;
  std::optional<walk_detail::DirId> id;
  if (walk_detail::kind_of(root, id) == EntryKind::Directory) on_path.insert(*id);
  return walk_detail::walk_dir(root, order, visitor, on_path);
}

}  // namespace support
