// Package reader and verifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

Result<DvpManifest> verify_package(const std::string& package, const TrustStore& store);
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
