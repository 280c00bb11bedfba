/*
 * Builds a ZIP archive front to back through one output buffer, with each entry compressed here or
 * taken already deflated. `start_entry` closes the previous entry and appends a local header with
 * zero CRC-32 and sizes; `write` or `write_deflated` then adds data, and `finish_entry` goes back
 * to patch those fields. Each closed entry leaves a `CentralRecord`, from which `finish` writes
 * the central directory and end record. No ZIP64 records are produced, so sizes and offsets are
 * held below the 32-bit marker. An I/O or deflate failure is kept in `broken` and refuses later
 * calls.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "support/codec.hpp"
#include "support/file.hpp"
#include "support/zip.hpp"
#include "support/zip_records.hpp"

namespace support::zip {

namespace {

// The one entry layout the writer produces.
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, 2.0
constexpr std::uint16_t kDosTime = 0x0000;
// The year since 1980 sits in the top seven bits, the month in bits 5 to 8 and the day in bits 0
// to 4, so 0x0021 is year 0, month 1, day 1. Being constant, it keeps the clock out of the output.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
// A Unix mode in the high half: regular file, rw-r--r--.
constexpr std::uint32_t kExternalAttrs = 0100644u << 16;

constexpr std::string_view kLargeFile = "Large file option has not been set";
constexpr std::string_view kTooLarge = "archive too large without ZIP64";

void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// What the central directory repeats about an entry, kept until `finish`. The 32-bit fields are
// filled by narrowing casts, which lose nothing because the limits are checked first.
struct CentralRecord {
  std::string name;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

}  // namespace

struct Writer::Impl {
  Fd fd;
  std::vector<unsigned char> buf = std::vector<unsigned char>(kChunk);
  std::size_t used = 0;       // bytes waiting in buf
  std::uint64_t flushed = 0;  // bytes already in the file; buf continues from here
  codec::DeflateStream deflater;
  bool in_entry = false;
  bool raw = false;  // the entry's data arrives already compressed
  bool finished = false;
  CentralRecord cur;
  // Both running totals are 64-bit so that they can be compared with `kMarker32` before being
  // narrowed into `cur`.
  std::uint64_t cur_size = 0;
  std::uint64_t cur_compressed = 0;
  std::vector<CentralRecord> records;
  // Includes the entry still open, which `records` does not yet hold.
  std::unordered_set<std::string> names;
  // After a failed write the file no longer matches the records; every later call fails.
  std::optional<IoError> broken;

  // A constructor cannot return an error, so a failed deflater start is stored and comes back from
  // the first call.
  explicit Impl(int f) : fd(f) {
    if (!deflater.ready()) broken = IoError::custom("could not start the deflate stream");
  }

  // The archive offset that the next appended byte will get, whether or not earlier bytes have
  // reached the file.
  std::uint64_t position() const { return flushed + used; }

  std::expected<void, IoError> fail(IoError e) {
    broken = e;
    return std::unexpected(std::move(e));
  }

  // Writes at the explicit offset `flushed`. The counters move only after the write succeeded, so
  // `flushed` never covers bytes that were not written.
  std::expected<void, IoError> flush() {
    if (used == 0) return {};
    if (auto w = pwrite_all(fd.get(), buf.data(), used, flushed); !w) return fail(w.error());
    flushed += used;
    used = 0;
    return {};
  }

  // Flushes only when the buffer is full and more bytes are waiting, so it may return with a full
  // buffer. With 10 bytes free and 30 to add, it copies 10, flushes, then copies 20.
  std::expected<void, IoError> append(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (used == buf.size()) {
        if (auto f = flush(); !f) return f;
      }
      const std::size_t k = std::min(n, buf.size() - used);
      std::memcpy(buf.data() + used, p, k);
      used += k;
      p += k;
      n -= k;
    }
    return {};
  }

  // Compresses until the `n` bytes at `in` are all taken (with `finish`, until the stream
  // has ended), with the output landing straight in the buffer.
  std::expected<void, IoError> pump(const unsigned char* in, std::size_t n, bool finish) {
    for (;;) {
      // Guarantees the deflater some output room on every pass.
      if (used == buf.size()) {
        if (auto f = flush(); !f) return f;
      }
      const auto step = deflater.deflate(in, n, buf.data() + used, buf.size() - used, finish);
      in += step.consumed;
      n -= step.consumed;
      used += step.produced;
      cur_compressed += step.produced;
      if (cur_compressed >= kMarker32) return fail(IoError::custom(std::string(kLargeFile)));
      if (step.status == codec::DeflateStream::Status::End) return {};
      if (step.status == codec::DeflateStream::Status::Failed)
        return fail(IoError::custom("deflate failed"));
      // The deflater may still be holding output at this point; the pass with `finish` set drains
      // it.
      if (!finish && n == 0) return {};
    }
  }

  // Does nothing when no entry is open, so `start_entry` and `finish` can both call it
  // unconditionally. A raw entry skips the final pump because its stream end has to come from the
  // caller's data.
  std::expected<void, IoError> finish_entry() {
    if (!in_entry) return {};
    in_entry = false;
    if (!raw) {
      if (auto p = pump(nullptr, 0, true); !p) return p;
    }
    raw = false;
    cur.compressed = static_cast<std::uint32_t>(cur_compressed);
    cur.size = static_cast<std::uint32_t>(cur_size);

    // Patch CRC-32 and both sizes into the local header, in the buffer while it is still
    // there, otherwise in the file.
    std::array<unsigned char, 12> patch{};
    put32(patch.data(), cur.crc);
    put32(patch.data() + 4, cur.compressed);
    put32(patch.data() + 8, cur.size);
    // CRC-32, compressed size and size lie at 14, 18 and 22 of the local header. For an entry at
    // offset 100 the patch covers bytes 114 to 125; if `flushed` were 120, the range would be
    // split between file and buffer, so the rest is flushed first and the patch goes to the file
    // whole.
    const std::uint64_t at = std::uint64_t{cur.offset} + 14;
    if (at < flushed && at + patch.size() > flushed) {
      if (auto f = flush(); !f) return f;
    }
    if (at >= flushed) {
      std::memcpy(buf.data() + (at - flushed), patch.data(), patch.size());
    } else if (auto w = pwrite_all(fd.get(), patch.data(), patch.size(), at); !w) {
      return fail(w.error());
    }
    records.push_back(std::move(cur));
    return {};
  }
};

Writer::Writer(int fd) : impl_(std::make_unique<Impl>(fd)) {}
// Defined here, where `Impl` is complete. Destruction does not call `finish`, so an archive
// abandoned before that has no central directory.
Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

// The previous entry is closed before the new name is checked. A name refused with a `ZipError`
// therefore leaves no entry open, but the writer stays usable and another name can be tried.
std::expected<void, Failure> Writer::start_entry(std::string_view name) {
  Impl& w = *impl_;
  if (w.broken) return std::unexpected(*w.broken);
  if (w.finished) return std::unexpected(ZipError{"archive already finished"});
  if (auto f = w.finish_entry(); !f) return std::unexpected(f.error());

  std::string key(name);
  if (w.names.contains(key)) return std::unexpected(ZipError{"Duplicate filename"});
  if (name.size() > kMarker16) return std::unexpected(ZipError{"file name too long"});
  // Allows at most 65534 entries: with 65534 records present the sum reaches the 16-bit marker and
  // is refused.
  if (w.records.size() + 1 >= kMarker16)
    return std::unexpected(ZipError{"too many entries without ZIP64"});
  // Taken after the previous entry is closed, since its last compressed bytes move the position.
  const std::uint64_t offset = w.position();
  if (offset >= kMarker32) return std::unexpected(ZipError{std::string(kTooLarge)});

  // Pure ASCII names read the same either way, so the flag is set only when a byte is 0x80 or
  // above.
  const bool utf8 = std::any_of(name.begin(), name.end(),
                                [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  std::array<unsigned char, kLocalLen> h{};
  put32(&h[0], kLocalSig);
  put16(&h[4], kVersionNeeded);
  put16(&h[6], utf8 ? kFlagUtf8 : 0);
  put16(&h[8], kDeflated);
  put16(&h[10], kDosTime);
  put16(&h[12], kDosDate);
  // CRC-32 and sizes at 14..25 stay zero until the entry is finished.
  put16(&h[26], static_cast<std::uint16_t>(name.size()));
  put16(&h[28], 0);
  if (auto a = w.append(h.data(), h.size()); !a) return std::unexpected(a.error());
  if (auto a = w.append(reinterpret_cast<const unsigned char*>(name.data()), name.size()); !a)
    return std::unexpected(a.error());

  // The header is already appended by now, so a failure here has to break the writer.
  if (!w.deflater.reset())
    return std::unexpected(w.fail(IoError::custom("deflate failed")).error());
  w.cur = CentralRecord{};
  w.cur.name = key;
  w.cur.flags = utf8 ? kFlagUtf8 : 0;
  w.cur.crc = codec::crc32(0, nullptr, 0);
  w.cur.offset = static_cast<std::uint32_t>(offset);
  w.cur_size = 0;
  w.cur_compressed = 0;
  w.in_entry = true;
  w.raw = false;
  w.names.insert(std::move(key));
  return {};
}

// `crc` and `size` describe the uncompressed form of this piece. Several calls may build one
// entry: their bytes are joined unchanged and the checksums combined, so together the pieces must
// form one complete deflate stream.
std::expected<void, IoError> Writer::write_deflated(std::string_view deflated, std::uint32_t crc,
                                                    std::uint64_t size) {
  Impl& w = *impl_;
  if (w.broken) return std::unexpected(*w.broken);
  if (!w.in_entry) return std::unexpected(IoError::custom("no entry has been started"));
  if (!w.raw && w.cur_size > 0)
    return std::unexpected(IoError::custom("entry data is already being compressed"));
  w.raw = true;
  // Subtracting from the marker avoids a sum that could wrap. With `cur_size` at 4294967000 the
  // difference is 295, so 294 more bytes pass and 295 are refused.
  if (size >= kMarker32 - w.cur_size) return w.fail(IoError::custom(std::string(kLargeFile)));
  if (deflated.size() >= kMarker32 - w.cur_compressed)
    return w.fail(IoError::custom(std::string(kLargeFile)));
  w.cur.crc = codec::crc32_combine(w.cur.crc, crc, size);
  if (auto a = w.append(reinterpret_cast<const unsigned char*>(deflated.data()), deflated.size());
      !a)
    return a;
  w.cur_size += size;
  w.cur_compressed += deflated.size();
  return {};
}

std::expected<void, IoError> Writer::write(std::string_view bytes) {
  Impl& w = *impl_;
  if (w.broken) return std::unexpected(*w.broken);
  if (!w.in_entry) return std::unexpected(IoError::custom("no entry has been started"));
  if (w.raw) return std::unexpected(IoError::custom("entry data arrives compressed"));
  // Refused before anything is compressed, so the sizes never reach the ZIP64 marker.
  if (bytes.size() >= kMarker32 - w.cur_size)
    return w.fail(IoError::custom(std::string(kLargeFile)));
  // An empty write leaves the entry untouched, so `write_deflated` may still follow it.
  if (bytes.empty()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  w.cur.crc = codec::crc32(w.cur.crc, p, bytes.size());
  if (auto r = w.pump(p, bytes.size(), false); !r) return r;
  w.cur_size += bytes.size();
  return {};
}

// Has to be called once after the last entry; it closes that entry itself.
std::expected<void, Failure> Writer::finish() {
  Impl& w = *impl_;
  if (w.broken) return std::unexpected(*w.broken);
  if (w.finished) return std::unexpected(ZipError{"archive already finished"});
  if (auto f = w.finish_entry(); !f) return std::unexpected(f.error());

  const std::uint64_t cd_offset = w.position();
  if (cd_offset >= kMarker32) return std::unexpected(ZipError{std::string(kTooLarge)});
  // Records come in the order the entries were started, each pointing back to its local header
  // through `offset`.
  for (const CentralRecord& r : w.records) {
    std::array<unsigned char, kCentralLen> h{};
    put32(&h[0], kCentralSig);
    put16(&h[4], kVersionMadeBy);
    put16(&h[6], kVersionNeeded);
    put16(&h[8], r.flags);
    put16(&h[10], kDeflated);
    put16(&h[12], kDosTime);
    put16(&h[14], kDosDate);
    put32(&h[16], r.crc);
    put32(&h[20], r.compressed);
    put32(&h[24], r.size);
    put16(&h[28], static_cast<std::uint16_t>(r.name.size()));
    // extra length, comment length, disk, internal attributes stay zero
    put32(&h[38], kExternalAttrs);
    put32(&h[42], r.offset);
    if (auto a = w.append(h.data(), h.size()); !a) return std::unexpected(a.error());
    if (auto a = w.append(reinterpret_cast<const unsigned char*>(r.name.data()), r.name.size()); !a)
      return std::unexpected(a.error());
  }
  const std::uint64_t cd_size = w.position() - cd_offset;
  if (cd_size >= kMarker32) return std::unexpected(ZipError{std::string(kTooLarge)});

  std::array<unsigned char, kEndLen> e{};
  put32(&e[0], kEndSig);
  // Entries on this disk and entries in total are equal because the archive is a single part. The
  // limit in `start_entry` keeps the count within 16 bits.
  put16(&e[8], static_cast<std::uint16_t>(w.records.size()));
  put16(&e[10], static_cast<std::uint16_t>(w.records.size()));
  put32(&e[12], static_cast<std::uint32_t>(cd_size));
  put32(&e[16], static_cast<std::uint32_t>(cd_offset));
  if (auto a = w.append(e.data(), e.size()); !a) return std::unexpected(a.error());
  if (auto f = w.flush(); !f) return std::unexpected(f.error());

  // Set before closing. If the close fails, `broken` is set too and is checked first, so later
  // calls to `start_entry` or `finish` report that error instead of an already finished archive.
  w.finished = true;
  if (auto c = w.fd.close(); !c) return std::unexpected(w.fail(c.error()).error());
  return {};
}

}  // namespace support::zip
