// The two passes of packing over the artifact files, on one or more threads: digests, then
// compressed entries. Either pass gives the outcome that taking the files one after another
// gives (the same first failure), and the archive's bytes do not depend on the number of
// threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dvp/error.hpp"
#include "dvp/format.hpp"
#include "support/zip.hpp"

namespace dvp {

// (package path, source path) pairs, in archive order.
using FileList = std::vector<std::pair<std::string, std::string>>;

// SHA-256 of every file in list order, with the number of bytes each one held. A file that
// parses as a signing key file, or whose bytes hold `secret` (the signing seed as a key file
// writes it), is refused: a key must not ship under any name.
struct Digests {
  std::vector<FileHash> rows;
  std::vector<std::uint64_t> sizes;
};
Result<Digests> digest_files(const FileList& list, std::string_view secret, unsigned workers);

// Writes one entry per file, in list order. `sizes` (from the digest pass) decide how each
// file is compressed: whole when it fits one piece, else in pieces. A file that has changed
// size since is still written in full, as it now is.
Result<void> write_file_entries(support::zip::Writer& zip, const FileList& list,
                                const std::vector<std::uint64_t>& sizes, unsigned workers);

}  // namespace dvp
