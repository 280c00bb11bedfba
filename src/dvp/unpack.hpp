// Package reader and verifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dvp/error.hpp"
#include "dvp/format.hpp"
#include "dvp/limits.hpp"
#include "dvp/trust.hpp"
#include "support/zip.hpp"

namespace dvp {

// Sums of sizes read from a package stop at the largest value instead of wrapping, so a
// crafted header can never make a huge total look small.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A signed file as delivered: its package path, size and SHA-256 (lower-case hex).
struct SignedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

// What a successful unpack proved: the manifest, the signer, and the signed files in path
// order (manifest.json and signature.json left out).
struct Unpacked {
  DvpManifest manifest;
  std::string key_id;
  std::vector<SignedFile> files;
};

Result<DvpManifest> verify_package(const std::string& package, const TrustStore& store);
// As verify_package, with the signer and the signed files too.
Result<Unpacked> verify_package_full(const std::string& package, const TrustStore& store);
// Verifies the package and installs what was checked at `target`, which must not exist
// (File exists): staged in a private directory beside it and renamed into place only once
// every check has passed, so the target is complete or absent. Files 0644 and directories
// 0755 before the umask; a missing parent is created. The signed files are listed only when
// asked for.
Result<Unpacked> install_package(const std::string& package, const std::string& target,
                                 const TrustStore& store, std::uint64_t byte_budget = kByteBudget,
                                 std::size_t entry_budget = kEntryBudget, bool list_files = true);
Result<DvpManifest> unpack_to_dir(const std::string& package, const std::string& dest,
                                  const TrustStore& store, std::uint64_t byte_budget,
                                  std::size_t entry_budget);
// Reads a whole entry; fails with Limit when it inflates past `limit` bytes.
Result<std::string> read_entry(support::zip::Archive& archive, std::string_view name,
                               std::uint64_t limit);
// A failed read of entry data: a fault of the archive (data that differs from its declared
// size) is a Zip error, anything else an I/O error.
DvpError read_failure(const support::zip::EntryReader& reader, const support::IoError& e);
Result<void> write_file(const std::string& dest, std::string_view name, std::string_view bytes);

}  // namespace dvp
