// Package reader and verifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dvp/error.hpp"
#include "dvp/format.hpp"
#include "dvp/limits.hpp"
#include "dvp/settings.hpp"
#include "dvp/trust.hpp"
#include "support/zip.hpp"

namespace dvp {

// The Limit text of an entry that inflates past what it may.
inline constexpr std::string_view kInflatedTooMuch = "实际解压量超上限（头声明不实）";

// Sums of sizes read from a package stop at the largest value instead of wrapping, so a
// crafted header can never make a huge total look small.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Unpacks into a fresh private directory below settings.temp_dir and removes it whatever
// happens: verify_package, which lists the signed files only when asked for.
Result<Verified> verify_in_temp(const std::string& package, const TrustStore& store,
                                const Settings& settings, bool list_files);
// Checks and unpacks the package into the directory `dest` (made if missing); what a
// failed check leaves there stays.
Result<DvpManifest> unpack_to_dir(const std::string& package, const std::string& dest,
                                  const TrustStore& store, std::uint64_t byte_budget,
                                  std::size_t entry_budget, const Settings& settings = {});
// unpack_package, which lists the signed files only when asked for.
Result<Verified> install_package(const std::string& package, const std::string& target,
                                 const TrustStore& store, const Limits& limits,
                                 const Settings& settings, bool list_files);
// Reads a whole entry; fails with Limit when it inflates past `limit` bytes. `scratch`, when
// given, is the decoder to use.
Result<std::string> read_entry(support::zip::Archive& archive, std::string_view name,
                               std::uint64_t limit, support::zip::ReadScratch* scratch = nullptr);
// A failed read of entry data: a fault of the archive (data that differs from its declared
// size) is a Zip error, anything else an I/O error.
DvpError read_failure(const support::zip::EntryReader& reader, const support::IoError& e);

}  // namespace dvp
