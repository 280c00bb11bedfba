#include "support/codec.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>

#include "support/io.hpp"

namespace support::codec {

namespace {
constexpr int kLevel = 6;
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// zlib counts in uInt; it is handed at most this much at once.
constexpr std::size_t kZlibStep = UINT_MAX;

bool start_deflate(z_stream& z) {
  return deflateInit2(&z, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) ==
         Z_OK;
}

// ISA-L's routines return with the upper halves of the wide vector registers in use, and
// until they are cleared every older-style vector instruction after them runs several
// times slower: zlib's hash sliding and SHA-256 among them. So each call is followed by
// clearing them, where the machine has them at all.
#if defined(__x86_64__)
__attribute__((target("avx"))) void clear_upper_avx() {
  _mm256_zeroupper();
}
const bool kHasAvx = __builtin_cpu_supports("avx");
void after_isal() {
  if (kHasAvx) clear_upper_avx();
}
#else
void after_isal() {}
#endif
}  // namespace

void Buffer::reserve_fresh(std::size_t n) {
  size = 0;
  if (n <= capacity) return;
  data.reset(new unsigned char[n]);
  capacity = n;
}

std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t n) {
  const std::uint32_t out = crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), n);
  after_isal();
  return out;
}

std::uint32_t crc32_combine(std::uint32_t crc1, std::uint32_t crc2, std::uint64_t len2) {
  return static_cast<std::uint32_t>(::crc32_combine(crc1, crc2, static_cast<z_off_t>(len2)));
}

// A piece is tried in slices of this size at the fastest level before level 6 is spent on
// it: the DEFLATE window is half a slice, so a slice sees nearly every match level 6 could.
constexpr std::size_t kTrialSlice = std::size_t{1} << 16;
constexpr std::size_t kStoredBlock = 65535;
// What the block walk decodes into, over and over: only the block boundaries are wanted.
constexpr std::size_t kWalkOut = std::size_t{1} << 16;
// What a piece's end adds: at most a zero byte and an empty stored block's length fields.
constexpr std::size_t kPieceEnd = 5;

struct Deflater::Impl {
  libdeflate_compressor* level6 = nullptr;
  libdeflate_compressor* trial = nullptr;
  std::unique_ptr<unsigned char[]> trial_out;
  // Walks a piece's own output block by block to find its final block.
  z_stream walk{};
  bool walk_ready = false;
  std::unique_ptr<unsigned char[]> walk_out;
  ~Impl() {
    if (level6) libdeflate_free_compressor(level6);
    if (trial) libdeflate_free_compressor(trial);
    if (walk_ready) inflateEnd(&walk);
  }

  libdeflate_compressor& compressor() {
    if (!level6) {
      level6 = libdeflate_alloc_compressor(kLevel);
      if (!level6) throw std::bad_alloc();
    }
    return *level6;
  }

  // Turns a complete stream into one that the next piece's stream continues: its final
  // block is marked not final, and an empty stored block brings it to a byte boundary (as
  // a flush would end it). The final block's header is found by decoding the stream with
  // stops at every block boundary; the output is thrown away. False if zlib fails.
  bool continue_after(Buffer& out) {
    if (!walk_ready) {
      if (inflateInit2(&walk, kRawWindowBits) != Z_OK) return false;
      walk_ready = true;
      walk_out = std::make_unique_for_overwrite<unsigned char[]>(kWalkOut);
    } else if (inflateReset(&walk) != Z_OK) {
      return false;
    }
    walk.next_in = out.data.get();
    walk.avail_in = static_cast<uInt>(out.size);
    std::uint64_t final_header = 0;  // bit offset of the last block header met
    int stop = 0;
    // Stops come after every block, before the next header: 128 in data_type, with 64 when
    // the block was the last, and the bits of the last byte taken that are not yet used.
    for (;;) {
      walk.next_out = walk_out.get();
      walk.avail_out = static_cast<uInt>(kWalkOut);
      const int rc = inflate(&walk, Z_BLOCK);
      if (rc != Z_OK) return false;
      stop = walk.data_type;
      if ((stop & 128) == 0) continue;
      if ((stop & 64) != 0) break;
      final_header = walk.total_in * 8 - static_cast<unsigned>(stop & 7);
    }
    if (walk.total_in != out.size) return false;
    out.data[final_header / 8] &= static_cast<unsigned char>(~(1u << (final_header % 8)));
    // The bits after the end-of-block code are padding: cleared, they hold the empty
    // stored block's header (three zero bits) when there is room, else a zero byte does.
    const unsigned spare = static_cast<unsigned>(stop & 7);
    if (spare > 0) out.data[out.size - 1] &= static_cast<unsigned char>((1u << (8 - spare)) - 1);
    unsigned char* o = out.data.get() + out.size;
    if (spare < 3) *o++ = 0;
    *o++ = 0x00;
    *o++ = 0x00;
    *o++ = 0xFF;
    *o++ = 0xFF;
    out.size = static_cast<std::size_t>(o - out.data.get());
    return true;
  }

  // Whether no slice of the piece shrinks by 1/128 at the fastest level: data that is
  // random or already compressed, which level 6 would store as it is, only much slower.
  bool incompressible(const unsigned char* in, std::size_t n) {
    if (n < kTrialSlice) return false;
    if (!trial) {
      trial = libdeflate_alloc_compressor(1);
      if (!trial) throw std::bad_alloc();
      trial_out = std::make_unique_for_overwrite<unsigned char[]>(kTrialSlice);
    }
    for (std::size_t at = 0; at < n; at += kTrialSlice) {
      const std::size_t len = std::min(kTrialSlice, n - at);
      // Zero when the output does not fit in the room given.
      if (libdeflate_deflate_compress(trial, in + at, len, trial_out.get(), len - len / 128) != 0)
        return false;
    }
    return true;
  }
};

namespace {

// The piece as stored blocks, the last one final when the stream ends with it.
void store(const unsigned char* in, std::size_t n, bool last, Buffer& out) {
  const std::size_t blocks = std::max<std::size_t>(1, (n + kStoredBlock - 1) / kStoredBlock);
  out.reserve_fresh(n + 5 * blocks);
  unsigned char* o = out.data.get();
  std::size_t at = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t len = std::min(kStoredBlock, n - at);
    const auto len16 = static_cast<std::uint16_t>(len);
    const auto nlen16 = static_cast<std::uint16_t>(~len16);
    *o++ = last && b + 1 == blocks ? 1 : 0;  // BFINAL, BTYPE 00; the rest of the byte pads
    *o++ = static_cast<unsigned char>(len16 & 0xFF);
    *o++ = static_cast<unsigned char>(len16 >> 8);
    *o++ = static_cast<unsigned char>(nlen16 & 0xFF);
    *o++ = static_cast<unsigned char>(nlen16 >> 8);
    std::memcpy(o, in + at, len);
    o += len;
    at += len;
  }
  out.size = static_cast<std::size_t>(o - out.data.get());
}

}  // namespace

Deflater::Deflater() : impl_(std::make_unique<Impl>()) {}
Deflater::~Deflater() = default;

void Deflater::whole(const unsigned char* in, std::size_t n, Buffer& out) {
  libdeflate_compressor& c = impl_->compressor();
  // The bound always fits, so the output never depends on a buffer's size.
  out.reserve_fresh(libdeflate_deflate_compress_bound(&c, n));
  out.size = libdeflate_deflate_compress(&c, in, n, out.data.get(), out.capacity);
}

bool Deflater::piece(const unsigned char* in, std::size_t n, bool last, Buffer& out) {
  Impl& d = *impl_;
  // Pieces start and end on byte boundaries, so stored blocks join the stream as well.
  if (d.incompressible(in, n)) {
    store(in, n, last, out);
    return true;
  }
  libdeflate_compressor& c = d.compressor();
  out.reserve_fresh(libdeflate_deflate_compress_bound(&c, n) + kPieceEnd);
  out.size = libdeflate_deflate_compress(&c, in, n, out.data.get(), out.capacity);
  if (out.size == 0) return false;
  return last || d.continue_after(out);
}

struct DeflateStream::Impl {
  z_stream z{};
  bool ready = false;
  ~Impl() {
    if (ready) deflateEnd(&z);
  }
};

DeflateStream::DeflateStream() : impl_(std::make_unique<Impl>()) {
  impl_->ready = start_deflate(impl_->z);
}
DeflateStream::~DeflateStream() = default;

bool DeflateStream::ready() const {
  return impl_->ready;
}

bool DeflateStream::reset() {
  return impl_->ready && deflateReset(&impl_->z) == Z_OK;
}

DeflateStream::Step DeflateStream::deflate(const unsigned char* in, std::size_t in_len,
                                           unsigned char* out, std::size_t out_len, bool finish) {
  z_stream& z = impl_->z;
  Step step;
  if (!impl_->ready) {
    step.status = Status::Failed;
    return step;
  }
  const auto in_step = static_cast<uInt>(std::min(in_len, kZlibStep));
  const auto out_step = static_cast<uInt>(std::min(out_len, kZlibStep));
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = in_step;
  z.next_out = out;
  z.avail_out = out_step;
  // The stream ends only once the last of the input is in.
  const bool last = finish && in_step == in_len;
  const int rc = ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
  step.consumed = in_step - z.avail_in;
  step.produced = out_step - z.avail_out;
  if (rc == Z_STREAM_END)
    step.status = Status::End;
  else if (rc != Z_OK && rc != Z_BUF_ERROR)
    step.status = Status::Failed;
  return step;
}

bool inflates_to_nothing(const unsigned char* data, std::size_t len) {
  z_stream z{};
  if (len > kZlibStep || inflateInit2(&z, kRawWindowBits) != Z_OK) return false;
  std::array<unsigned char, 16> out{};
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(len);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool empty = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == 0;
  inflateEnd(&z);
  return empty;
}

struct Inflater::Impl {
  inflate_state st;
};

// The state is 85 KiB, nearly all of it tables the decoder fills before it reads them, and
// isal_inflate_init sets the rest: zeroing it first only touched pages for nothing.
Inflater::Inflater() : impl_(std::make_unique_for_overwrite<Impl>()) {
  populate(impl_.get(), sizeof(Impl));
  reset();
}
Inflater::~Inflater() = default;

void Inflater::reset() {
  isal_inflate_init(&impl_->st);
}

Inflater::Step Inflater::inflate(const unsigned char* in, std::size_t in_len, unsigned char* out,
                                 std::size_t out_len) {
  inflate_state& st = impl_->st;
  const auto in_step = static_cast<std::uint32_t>(std::min<std::size_t>(in_len, UINT32_MAX));
  const auto out_step = static_cast<std::uint32_t>(std::min<std::size_t>(out_len, UINT32_MAX));
  st.next_in = const_cast<unsigned char*>(in);
  st.avail_in = in_step;
  st.next_out = out;
  st.avail_out = out_step;
  const int rc = isal_inflate(&st);
  after_isal();
  Step step;
  step.consumed = in_step - st.avail_in;
  step.produced = out_step - st.avail_out;
  if (rc < 0)
    step.status = Status::Corrupt;
  else if (st.block_state == ISAL_BLOCK_FINISH) {
    step.status = Status::End;
    // The decoder reads ahead in 64-bit words; what it holds past the final block (less the
    // padding bits of the last byte) came after the stream.
    step.overread = static_cast<std::size_t>(st.read_in_length > 0 ? st.read_in_length / 8 : 0);
  }
  return step;
}

}  // namespace support::codec
