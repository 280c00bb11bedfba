// Every budget and cap of the package library in one place: what one package, key file or
// trust store may hold and cost, for the writer and the reader alike, and the sizes the
// work is cut into. Sizes the layer below works in are its own constants (the layer below
// cannot look up here); they are named here with their reason, so that none is missed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dvp/dvp.hpp"
#include "support/codec.hpp"
#include "support/io.hpp"
#include "support/json.hpp"
#include "support/zip.hpp"

namespace dvp {

// What an unpack inflates at most, declared and actually written: 200 MiB, a deploying
// side's whole budget for one application.
inline constexpr std::uint64_t kByteBudget = 209715200;
// File entries per package: each costs a file on disk and a row in memory.
inline constexpr std::size_t kEntryBudget = 2000;
// The public interface's default limits are these.
static_assert(Limits{}.bytes == kByteBudget && Limits{}.entries == kEntryBudget);
// manifest.json and signature.json are read whole into memory, each up to its cap: what
// parsing makes of them grows with their size (a manifest's values, a block's rows), and
// all of it together must stay a small, fixed amount of memory. The writer keeps to the
// same caps, so it never makes a package that no reader takes.
inline constexpr std::uint64_t kManifestCap = std::uint64_t{256} * 1024;
inline constexpr std::uint64_t kSignatureCap = std::uint64_t{8} * 1024 * 1024;

// A key file is a few hundred bytes; anything past this is not one and is not read.
inline constexpr std::uint64_t kKeyFileCap = std::uint64_t{1024} * 1024;
// Far beyond any real trust store (a key is ~200 bytes); a larger keys.json is refused
// before it is read.
inline constexpr std::uint64_t kTrustStoreCap = std::uint64_t{64} * 1024 * 1024;

// Threads: two cores are where the codecs' gain ends on the machines this runs on; more than
// 64 only costs memory (each holds its buffers).
inline constexpr unsigned kDefaultWorkers = 2;
inline constexpr unsigned kMaxWorkers = 64;

// Below: the layer below's sizes.
// The one streaming buffer: files are read, inflated, digested and written 64 KiB at a time,
// so nothing grows with a file's size.
inline constexpr std::size_t kChunk = support::kChunk;
// Files up to 1 MiB are compressed whole; larger ones in pieces of 1 MiB, each on its own,
// so that two threads can compress one file.
inline constexpr std::size_t kPiece = support::codec::kPiece;
// A central directory up to 1 MiB is held in memory while a package is read (names are read
// again from it); a larger one is read through the streaming buffer instead.
inline constexpr std::size_t kHeldDirectory = support::zip::kHeldDirectory;
// JSON nesting: deeper documents are refused before the parser's stack can grow with them.
inline constexpr std::size_t kJsonDepth = support::json::kMaxDepth;

}  // namespace dvp
