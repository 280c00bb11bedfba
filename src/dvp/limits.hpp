// What one package may hold and cost, for the writer and the reader alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dvp {

// What verify unpacks at most: bytes inflated and file entries.
inline constexpr std::uint64_t kByteBudget = 209715200;
inline constexpr std::size_t kEntryBudget = 2000;
// manifest.json and signature.json are read whole into memory, each up to its cap: what
// parsing makes of them grows with their size (a manifest's values, a block's rows), and
// all of it together must stay a small, fixed amount of memory. The writer keeps to the
// same caps, so it never makes a package that no reader takes.
inline constexpr std::uint64_t kManifestCap = 256 * 1024;
inline constexpr std::uint64_t kSignatureCap = 8 * 1024 * 1024;

// A key file is a few hundred bytes; anything past this is not one and is not read.
inline constexpr std::uint64_t kKeyFileCap = 1024 * 1024;

// Threads: two cores are where the codecs' gain ends on the machines this runs on; more than
// 64 only costs memory (each holds its buffers).
inline constexpr unsigned kDefaultWorkers = 2;
inline constexpr unsigned kMaxWorkers = 64;

}  // namespace dvp
