// DEFLATE and CRC-32 for the ZIP container, from the fastest maintained libraries that give
// level-6 quality: ISA-L decodes and checksums, libdeflate encodes files whole or in fixed
// pieces joined into one stream, zlib encodes data that arrives in chunks. The compressed
// bytes depend only on the input, never on how many threads compress it. Prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace support::codec {

// A byte buffer that grows without zero-filling: pieces are written over whole.
struct Buffer {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
  // Makes room for `n` bytes; the contents are not kept.
  void reserve_fresh(std::size_t n);
};

// CRC-32 as ZIP records it; start with 0.
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t n);
// The CRC-32 of two runs of bytes joined, from `crc1` of the first and `crc2` of the second,
// which is `len2` bytes long.
std::uint32_t crc32_combine(std::uint32_t crc1, std::uint32_t crc2, std::uint64_t len2);

// Files up to this size are compressed whole, in one call, which is both faster and a little
// smaller than streaming; larger files are cut into pieces of this size, each compressed on
// its own, so that pieces can be compressed at once. A piece forgoes only the matches its
// first 32 KiB would have found in the piece before.
inline constexpr std::size_t kPiece = std::size_t{1} << 20;

// Compresses pieces of one entry at level 6. One Deflater per thread; reusable.
class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // A whole file of at most kPiece bytes as one complete stream. Replaces `out`.
  void whole(const unsigned char* in, std::size_t n, Buffer& out);
  // One piece of a longer file. A piece that is not the last has no final block and ends
  // on a byte boundary (with an empty stored block, as a flush ends one), so the pieces'
  // outputs join into one stream. A piece that no slice of 64 KiB compresses at the fastest
  // level is stored as it is, which level 6 would nearly always do too. Replaces `out`.
  // False if a codec fails.
  bool piece(const unsigned char* in, std::size_t n, bool last, Buffer& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compresses one stream at level 6 from chunks of any size, for data that does not arrive
// whole. Its bytes depend only on the input, not on how it is cut into chunks or on the
// room given for the output. Reset for every stream.
class DeflateStream {
 public:
  DeflateStream();
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // False when zlib could not set the stream up; nothing else then works.
  bool ready() const;
  // Starts a new stream. False if zlib fails.
  bool reset();
  enum class Status { More, End, Failed };
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    Status status = Status::More;
  };
  // Takes what it can of the `in_len` bytes at `in` and writes compressed bytes to `out`,
  // as many as fit. `finish` says that `in` holds the rest of the input: calls go on, with
  // what was not taken and more room, until the status is End.
  Step deflate(const unsigned char* in, std::size_t in_len, unsigned char* out, std::size_t out_len,
               bool finish);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Streaming raw-DEFLATE decoder; one per thread, reset for every entry.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  void reset();
  enum class Status { More, End, Corrupt };
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    // At End: whole bytes after the stream's end that the decoder had already taken in,
    // in this call or an earlier one. The bytes after the end are these plus the ones not
    // consumed.
    std::size_t overread = 0;
    Status status = Status::More;
  };
  // Decodes from `in` into `out`. More with nothing consumed or produced means the input
  // is used up too early.
  Step inflate(const unsigned char* in, std::size_t in_len, unsigned char* out,
               std::size_t out_len);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the `len` bytes at `data` (fewer than 4 GiB) are exactly one raw DEFLATE stream
// that decodes to nothing, as some writers store an empty entry.
bool inflates_to_nothing(const unsigned char* data, std::size_t len);

}  // namespace support::codec
