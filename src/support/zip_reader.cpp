#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>

#include "support/codec.hpp"
#include "support/file.hpp"
#include "support/io.hpp"
#include "support/name_hash.hpp"
#include "support/text.hpp"
#include "support/zip.hpp"
#include "support/zip_records.hpp"

namespace support::zip {

namespace {

// Hosts whose attributes every extractor reads alike: MS-DOS and Unix.
constexpr std::uint8_t kHostDos = 0;
constexpr std::uint8_t kHostUnix = 3;
// Readers that meet a higher "version needed" may refuse or guess; 4.5 covers ZIP64.
constexpr std::uint16_t kMaxVersionNeeded = 45;

constexpr std::string_view kCorruptDeflate = "corrupt deflate stream";
constexpr std::string_view kBadChecksum = "Invalid checksum";
constexpr std::string_view kShortFile = "unexpected end of file";
constexpr std::string_view kSizeDiffers =
    "invalid Zip archive: entry data differs from its declared size";

std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

ZipError invalid(std::string_view what) {
  return ZipError{fmt::format("invalid Zip archive: {}", what)};
}
ZipError unsupported(std::string_view what) {
  return ZipError{fmt::format("unsupported Zip archive: {}", what)};
}

// The data of a ZIP64 extra field record.
struct Zip64Extra {
  const unsigned char* data = nullptr;
  std::size_t len = 0;
};

// A directory entry is one whose name ends in a slash; a name ending in a backslash is
// a file's, which no package path can be.
bool names_dir(std::string_view name) {
  return !name.empty() && name.back() == '/';
}

std::string decode_name(std::string_view raw, std::uint16_t flags) {
  return (flags & kFlagUtf8) ? utf8_lossy(raw) : cp437_to_utf8(raw);
}

// A fault of one entry, named as it is stored (escaped: it may hold any byte).
ZipError entry_fault(std::string_view raw_name, std::uint16_t flags, std::string_view what) {
  return invalid(fmt::format("entry {} has {}", debug_escape(decode_name(raw_name, flags)), what));
}

// The extended timestamp only sets times, which every reader may ignore; it is accepted
// when its length agrees with its flags: one 4-byte time per flag bit 0-2, or in a central
// header, where only the modification time is kept, bit 0 alone.
bool timestamp_well_formed(const unsigned char* p, std::size_t len, bool central) {
  if (len == 0) return false;
  const unsigned flags = p[0];
  const auto times =
      static_cast<std::size_t>(((flags & 1) != 0) + ((flags & 2) != 0) + ((flags & 4) != 0));
  return len == 1 + 4 * times || (central && len == 1 + 4 * (flags & 1));
}

// Extra fields are (id, length, data) records that must fill the field exactly. Other
// readers act on fields this one would not (a path in 0x7075, an owner in 0x7875), so
// only ZIP64 and the extended timestamp are accepted. Returns the ZIP64 record, if any;
// two of them could be read two ways.
std::expected<std::optional<Zip64Extra>, ZipError> scan_extra(const unsigned char* p,
                                                              std::size_t len, bool central,
                                                              std::string_view raw_name,
                                                              std::uint16_t flags) {
  std::optional<Zip64Extra> zip64;
  std::size_t at = 0;
  while (at < len) {
    if (len - at < 4) return std::unexpected(invalid("malformed extra field"));
    const std::uint16_t id = get16(p + at);
    const std::size_t size = get16(p + at + 2);
    if (len - at - 4 < size) return std::unexpected(invalid("malformed extra field"));
    if (id == kZip64ExtraId) {
      if (zip64) return std::unexpected(invalid("more than one ZIP64 extra field"));
      zip64 = Zip64Extra{p + at + 4, size};
    } else if (id == kTimestampExtraId) {
      if (!timestamp_well_formed(p + at + 4, size, central))
        return std::unexpected(entry_fault(raw_name, flags, "a malformed extended timestamp"));
      // Java's readers cannot set a modification time before 1970 on a file, and stop there.
      if ((p[at + 4] & 1) != 0 && static_cast<std::int32_t>(get32(p + at + 5)) < 0)
        return std::unexpected(entry_fault(raw_name, flags, "an extended timestamp before 1970"));
    } else {
      return std::unexpected(
          entry_fault(raw_name, flags, fmt::format("an extra field of id 0x{:04x}", id)));
    }
    at += 4 + size;
  }
  return zip64;
}

// The 64-bit values of a ZIP64 extra field stand, in this order, for the header fields
// that hold the marker, and for nothing else: a record with more or fewer bytes would be
// read differently by readers that place its fields by position.
struct WideFields {
  std::uint64_t* size = nullptr;        // uncompressed size, when marked
  std::uint64_t* compressed = nullptr;  // compressed size, when marked
  std::uint64_t* offset = nullptr;      // local header offset, when marked
  bool disk = false;                    // starting disk (4 bytes), when marked
};

std::expected<void, ZipError> read_wide_fields(const std::optional<Zip64Extra>& x,
                                               const WideFields& want, std::uint32_t* disk) {
  const std::size_t need =
      8 * ((want.size != nullptr) + (want.compressed != nullptr) + (want.offset != nullptr)) +
      (want.disk ? 4 : 0);
  if (need == 0 && !x) return {};
  if (!x) return std::unexpected(invalid("missing ZIP64 extra field"));
  if (x->len != need) return std::unexpected(invalid("malformed ZIP64 extra field"));
  const unsigned char* p = x->data;
  for (std::uint64_t* field : {want.size, want.compressed, want.offset}) {
    if (field == nullptr) continue;
    *field = get64(p);
    p += 8;
  }
  if (want.disk) *disk = get32(p);
  return {};
}

}  // namespace

std::string display(const Failure& f) {
  if (const auto* z = std::get_if<ZipError>(&f)) return z->text;
  return std::get<IoError>(f).display();
}

bool EntryInfo::is_dir() const {
  return names_dir(name);
}

namespace {

// What the reader keeps of a central directory record. The stored name is not among it:
// it is read again from the file whenever it is needed, so no name grows into memory.
struct CentralEntry {
  std::uint64_t at = 0;     // file offset of the record
  std::uint64_t index = 0;  // its place in the central directory
  std::uint32_t record_len = 0;
  std::uint16_t name_len = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t made_by = 0;
  std::uint16_t needed = 0;
  std::uint16_t internal = 0;    // internal attributes
  std::uint32_t attributes = 0;  // external
  bool dir = false;
  bool verified = false;  // its local header has been checked
  bool comment_not_utf8 = false;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  // Where the data starts and how many bytes follow it before the next entry, as the
  // layout check found them.
  std::uint64_t data_offset = 0;
  std::uint32_t descriptor_len = 0;
  std::uint16_t local_extra_len = 0;
  std::uint64_t name_hash = 0;  // of the decoded name; files only

  std::uint64_t name_at() const { return at + kCentralLen; }
};

// Past this many entries an archive whose central directory does not list its entries in
// file order is refused: checking how such entries tile the file means sorting them all.
constexpr std::size_t kMaxUnordered = 65535;
constexpr std::string_view kOutOfOrder = "central directory out of file order";
constexpr std::string_view kChanged = "file changed while being read";
// Local headers are a few dozen bytes apart at best and often far apart: a small window.
constexpr std::size_t kLocalWindow = 4096;

// Reads a region of a file front to back through one buffer, so that records of a few
// dozen bytes do not each cost a system call. A span larger than the buffer widens it.
class Window {
 public:
  Window(int fd, std::size_t fill) : fd_(fd), fill_(fill) {}

  // The `len` bytes at `off`, valid until the next call. Their place has been checked to
  // lie inside the file, so a short read means that the file shrank.
  std::expected<const unsigned char*, Failure> get(std::uint64_t off, std::size_t len) {
    if (off >= start_ && off - start_ <= have_ && len <= have_ - (off - start_))
      return buf_.get() + (off - start_);
    const std::size_t want = std::max(fill_, len);
    if (capacity_ < want) {
      // Not zeroed: only what a read fills is ever touched.
      buf_ = std::make_unique_for_overwrite<unsigned char[]>(want);
      capacity_ = want;
    }
    have_ = 0;
    ++fills_;
    auto got = pread_full(fd_, buf_.get(), want, off);
    if (!got) return std::unexpected(got.error());
    start_ = off;
    have_ = *got;
    if (have_ < len) return std::unexpected(invalid("file shrank while being read"));
    return buf_.get();
  }

  // Whether the one read so far holds the `len` bytes at `off`.
  bool holds_once(std::uint64_t off, std::size_t len) const {
    return fills_ == 1 && off >= start_ && off - start_ <= have_ && len <= have_ - (off - start_);
  }
  // The bytes from `off` on, which the window must hold; reading them changes nothing,
  // so several threads may.
  const unsigned char* at(std::uint64_t off) const { return buf_.get() + (off - start_); }

 private:
  int fd_;
  std::size_t fill_;
  std::size_t fills_ = 0;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t capacity_ = 0;
  std::uint64_t start_ = 0;
  std::size_t have_ = 0;
};

}  // namespace

struct ReadScratch::Impl {
  codec::Inflater inflater;
  std::unique_ptr<unsigned char[]> in = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  Impl() { populate(in.get(), kChunk); }
};

ReadScratch::ReadScratch() : impl_(std::make_unique<Impl>()) {}
ReadScratch::~ReadScratch() = default;

struct EntryReader::Impl {
  std::shared_ptr<Fd> file;
  std::uint16_t method = kStored;
  std::uint64_t next = 0;  // file offset of the next compressed byte
  std::uint64_t left = 0;  // compressed bytes not yet read
  std::uint32_t want_crc = 0;
  std::uint32_t crc = 0;
  std::uint64_t want_size = 0;  // declared
  std::uint64_t produced = 0;
  bool archive_fault = false;
  ReadScratch::Impl* scratch = nullptr;  // the caller's, or own_scratch
  std::unique_ptr<ReadScratch::Impl> own_scratch;
  bool started = false;
  bool stream_end = false;
  bool done = false;
  std::optional<IoError> failed;
  std::size_t in_pos = 0;
  std::size_t in_avail = 0;

  std::expected<std::size_t, IoError> fail(std::string_view text) {
    failed = IoError::custom(std::string(text));
    return std::unexpected(*failed);
  }
  std::expected<std::size_t, IoError> fail(IoError e) {
    failed = std::move(e);
    return std::unexpected(*failed);
  }

  // Extractors that trust the declared size write a prefix, zeros or nothing where the
  // data says otherwise: the data must be exactly what the header declares. Data past the
  // declared size is still handed out, so that the caller's budget sees every byte; the
  // fault is told when the data ends.
  std::expected<std::size_t, IoError> count(std::size_t got) {
    produced += got;
    return got;
  }

  // The data has ended: the checksum and the size must match the header.
  std::expected<std::size_t, IoError> end_of_data() {
    if (crc != want_crc) return fail(kBadChecksum);
    if (produced != want_size) {
      archive_fault = true;
      return fail(std::string(kSizeDiffers));
    }
    done = true;
    return 0;
  }

  std::expected<std::size_t, IoError> read_stored(unsigned char* out, std::size_t n) {
    if (left == 0) return end_of_data();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    auto got = pread_full(file->get(), out, want, next);
    if (!got) return fail(got.error());
    if (*got != want) return fail(kShortFile);
    crc = codec::crc32(crc, out, want);
    next += want;
    left -= want;
    return count(want);
  }

  std::expected<std::size_t, IoError> read_deflated(unsigned char* out, std::size_t n) {
    if (stream_end) return end_of_data();
    if (!started) {
      if (!scratch) scratch = (own_scratch = std::make_unique<ReadScratch::Impl>()).get();
      scratch->inflater.reset();
      started = true;
    }
    for (;;) {
      if (in_avail == 0 && left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
        auto got = pread_full(file->get(), scratch->in.get(), want, next);
        if (!got) return fail(got.error());
        if (*got != want) return fail(kShortFile);
        next += want;
        left -= want;
        in_pos = 0;
        in_avail = want;
      }
      const auto step = scratch->inflater.inflate(scratch->in.get() + in_pos, in_avail, out, n);
      in_pos += step.consumed;
      in_avail -= step.consumed;
      const std::size_t got = step.produced;
      if (step.status == codec::Inflater::Status::Corrupt) return fail(kCorruptDeflate);
      if (step.status == codec::Inflater::Status::End) {
        // Bytes left inside the entry after the stream's end would be invisible to every
        // reader; refuse them rather than let two archives with different bytes agree.
        if (in_avail > 0 || left > 0 || step.overread > 0) return fail(kCorruptDeflate);
        stream_end = true;
        if (got == 0) return end_of_data();
      } else if (got == 0) {
        // No progress: the input is used up before the stream has ended.
        if (step.consumed == 0) return fail(kCorruptDeflate);
        continue;
      }
      crc = codec::crc32(crc, out, got);
      return count(got);
    }
  }
};

namespace {

// Readers that skip directory entries and readers that extract them as files would see
// different contents, so a directory entry must hold nothing: no bytes, or a DEFLATE
// stream of nothing of a few bytes.
std::expected<void, ZipError> refuse_dir_data(Window& w, const CentralEntry& e,
                                              std::string_view raw) {
  constexpr std::size_t kEmptyStreamMax = 64;
  if (!e.dir || (e.size == 0 && e.compressed == 0)) return {};
  if (e.size == 0 && e.method == kDeflated && e.compressed <= kEmptyStreamMax) {
    auto data = w.get(e.data_offset, static_cast<std::size_t>(e.compressed));
    if (data && codec::inflates_to_nothing(*data, static_cast<std::size_t>(e.compressed)))
      return {};
  }
  return std::unexpected(invalid(
      fmt::format("directory entry {} holds data", debug_escape(decode_name(raw, e.flags)))));
}

// A local header's ZIP64 extra field holds both sizes. Where the header holds the marker
// the field's value stands; elsewhere it must repeat the header's value.
std::expected<void, ZipError> local_sizes(const std::optional<Zip64Extra>& x, std::uint64_t& size,
                                          std::uint64_t& compressed) {
  if (!x) {
    if (size == kMarker32 || compressed == kMarker32)
      return std::unexpected(invalid("missing ZIP64 extra field"));
    return {};
  }
  if (x->len != 16) return std::unexpected(invalid("malformed ZIP64 extra field"));
  const std::uint64_t wide_size = get64(x->data);
  const std::uint64_t wide_compressed = get64(x->data + 8);
  if ((size != kMarker32 && size != wide_size) ||
      (compressed != kMarker32 && compressed != wide_compressed))
    return std::unexpected(invalid("local header differs from its ZIP64 extra field"));
  size = wide_size;
  compressed = wide_compressed;
  return {};
}

// Reads exactly `len` bytes whose place in the file has already been checked.
std::expected<void, Failure> read_exact(int fd, void* buf, std::size_t len, std::uint64_t off) {
  auto got = pread_full(fd, buf, len, off);
  if (!got) return std::unexpected(got.error());
  if (*got != len) return std::unexpected(invalid("file shrank while being read"));
  return {};
}

struct EndRecord {
  std::uint64_t offset = 0;  // where the end records begin (the ZIP64 one, if any)
  std::uint64_t count = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
};

// A ZIP64 end record sits right before its locator, which sits right before the end
// record. Its values replace the end record's, which must either hold the marker or say
// the same, so readers that look at only one of the two records agree.
std::expected<void, Failure> read_zip64_end(int fd, std::uint64_t locator_at, EndRecord& rec,
                                            std::uint16_t disk, std::uint16_t cd_disk,
                                            std::uint16_t count_here, std::uint16_t count) {
  std::array<unsigned char, kZip64LocatorLen> loc{};
  if (auto r = read_exact(fd, loc.data(), loc.size(), locator_at); !r) return r;
  const std::uint32_t end_disk = get32(&loc[4]);
  const std::uint64_t end_at = get64(&loc[8]);
  const std::uint32_t disks = get32(&loc[16]);
  if (end_disk != 0 || disks > 1)
    return std::unexpected(unsupported("multi-disk archives are not supported"));
  if (end_at > locator_at || locator_at - end_at != kZip64EndLen)
    return std::unexpected(invalid("ZIP64 end record out of place"));

  std::array<unsigned char, kZip64EndLen> z{};
  if (auto r = read_exact(fd, z.data(), z.size(), end_at); !r) return r;
  if (get32(z.data()) != kZip64EndSig)
    return std::unexpected(invalid("bad ZIP64 end record signature"));
  if (get64(&z[4]) != kZip64EndLen - 12)
    return std::unexpected(invalid("ZIP64 end record has the wrong size"));
  const std::uint32_t disk64 = get32(&z[16]);
  const std::uint32_t cd_disk64 = get32(&z[20]);
  const std::uint64_t count_here64 = get64(&z[24]);
  rec.offset = end_at;
  if (disk64 != 0 || cd_disk64 != 0 || count_here64 != get64(&z[32]))
    return std::unexpected(unsupported("multi-disk archives are not supported"));
  auto agrees = [](std::uint64_t plain, std::uint64_t marker, std::uint64_t wide) {
    return plain == marker || plain == wide;
  };
  if (!agrees(disk, kMarker16, 0) || !agrees(cd_disk, kMarker16, 0) ||
      !agrees(count_here, kMarker16, count_here64) || !agrees(count, kMarker16, get64(&z[32])) ||
      !agrees(rec.cd_size, kMarker32, get64(&z[40])) ||
      !agrees(rec.cd_offset, kMarker32, get64(&z[48])))
    return std::unexpected(invalid("end record differs from the ZIP64 end record"));
  rec.count = get64(&z[32]);
  rec.cd_size = get64(&z[40]);
  rec.cd_offset = get64(&z[48]);
  return {};
}

// The end record is the one candidate whose comment runs exactly to the end of the file;
// its central directory must end right where it starts.
std::expected<EndRecord, Failure> find_end_record(int fd, std::uint64_t file_size) {
  if (file_size < kEndLen) return std::unexpected(invalid("Could not find central directory end"));
  const std::size_t tail_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndLen + kMaxComment));
  auto tail = std::make_unique_for_overwrite<unsigned char[]>(tail_len);
  populate(tail.get(), tail_len);
  if (auto r = read_exact(fd, tail.get(), tail_len, file_size - tail_len); !r)
    return std::unexpected(r.error());
  // Every place a record could start is looked at: the first byte of its signature is
  // found with memrchr, which a byte-by-byte look over 64 KiB took 0.2 ms to match.
  std::optional<std::size_t> found;
  for (std::size_t limit = tail_len - kEndLen + 1; limit > 0;) {
    const void* hit = ::memrchr(tail.get(), kEndSig & 0xFF, limit);
    if (hit == nullptr) break;
    const auto p = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - tail.get());
    limit = p;
    if (get32(&tail[p]) != kEndSig) continue;
    if (p + kEndLen + get16(&tail[p + 20]) != tail_len) continue;
    if (found) return std::unexpected(invalid("more than one central directory end"));
    found = p;
  }
  if (!found) return std::unexpected(invalid("Could not find central directory end"));

  const unsigned char* end = &tail[*found];
  // Many readers search the end of the file for the last record signature they know, so
  // an archive hidden in the comment would be the one they install.
  const std::string_view comment(reinterpret_cast<const char*>(end + kEndLen),
                                 tail_len - *found - kEndLen);
  for (std::size_t p = comment.find("PK"); p != std::string_view::npos;
       p = comment.find("PK", p + 1)) {
    if (p + 4 > comment.size()) break;
    const auto a = static_cast<unsigned char>(comment[p + 2]);
    const auto b = static_cast<unsigned char>(comment[p + 3]);
    if ((a == 1 && b == 2) || (a == 3 && b == 4) || (a == 5 && b == 6) || (a == 6 && b == 6) ||
        (a == 6 && b == 7) || (a == 7 && b == 8))
      return std::unexpected(invalid("archive comment holds a ZIP record signature"));
  }
  EndRecord rec;
  rec.offset = file_size - tail_len + *found;
  const std::uint16_t disk = get16(end + 4);
  const std::uint16_t cd_disk = get16(end + 6);
  const std::uint16_t count_here = get16(end + 8);
  rec.count = get16(end + 10);
  rec.cd_size = get32(end + 12);
  rec.cd_offset = get32(end + 16);

  bool zip64 = false;
  if (rec.offset >= kZip64LocatorLen) {
    std::array<unsigned char, 4> sig{};
    if (auto r = read_exact(fd, sig.data(), sig.size(), rec.offset - kZip64LocatorLen); !r)
      return std::unexpected(r.error());
    zip64 = get32(sig.data()) == kZip64LocatorSig;
  }
  if (zip64) {
    const std::uint16_t count = static_cast<std::uint16_t>(rec.count);
    if (auto r = read_zip64_end(fd, rec.offset - kZip64LocatorLen, rec, disk, cd_disk, count_here,
                                count);
        !r)
      return std::unexpected(r.error());
  } else if (disk != 0 || cd_disk != 0 || count_here != rec.count) {
    // Without ZIP64 records every value is plain, 0xFFFF entries included.
    return std::unexpected(unsupported("multi-disk archives are not supported"));
  }
  if (rec.cd_offset > rec.offset || rec.offset - rec.cd_offset < rec.cd_size)
    return std::unexpected(invalid("central directory out of range"));
  if (rec.offset - rec.cd_offset > rec.cd_size)
    return std::unexpected(invalid("bytes between the central directory and its end"));
  return rec;
}

// Parses the central directory record at `at` of a directory that ends at `cd_end`: its
// fields, with the values its ZIP64 markers stand for. Returns the stored name, a view
// into the window.
std::expected<std::string_view, Failure> parse_central(Window& w, std::uint64_t at,
                                                       std::uint64_t cd_end, CentralEntry& e) {
  if (cd_end - at < kCentralLen) {
    return std::unexpected(invalid(at == cd_end
                                       ? "central directory holds fewer entries than declared"
                                       : "central directory header out of range"));
  }
  std::array<unsigned char, kCentralLen> h{};
  auto head = w.get(at, kCentralLen);
  if (!head) return std::unexpected(head.error());
  std::memcpy(h.data(), *head, h.size());
  if (get32(h.data()) != kCentralSig)
    return std::unexpected(invalid("bad central directory header signature"));
  const std::size_t name_len = get16(&h[28]);
  const std::size_t extra_len = get16(&h[30]);
  const std::size_t comment_len = get16(&h[32]);
  if (cd_end - at - kCentralLen < name_len + extra_len + comment_len)
    return std::unexpected(invalid("central directory header out of range"));
  e.at = at;
  e.record_len = static_cast<std::uint32_t>(kCentralLen + name_len + extra_len + comment_len);
  e.name_len = static_cast<std::uint16_t>(name_len);
  e.made_by = get16(&h[4]);
  e.needed = get16(&h[6]);
  e.flags = get16(&h[8]);
  e.method = get16(&h[10]);
  e.internal = get16(&h[36]);
  e.attributes = get32(&h[38]);
  e.crc = get32(&h[16]);
  e.compressed = get32(&h[20]);
  e.size = get32(&h[24]);
  const std::uint16_t start_disk16 = get16(&h[34]);
  std::uint32_t start_disk = start_disk16;
  e.offset = get32(&h[42]);
  // The comment comes along in the same read: `raw` points into the window.
  auto name_extra = w.get(at + kCentralLen, name_len + extra_len + comment_len);
  if (!name_extra) return std::unexpected(name_extra.error());
  const std::string_view raw(reinterpret_cast<const char*>(*name_extra), name_len);
  auto x = scan_extra(*name_extra + name_len, extra_len, true, raw, e.flags);
  if (!x) return std::unexpected(x.error());
  e.comment_not_utf8 = !is_valid_utf8(std::string_view(
      reinterpret_cast<const char*>(*name_extra + name_len + extra_len), comment_len));
  WideFields wide;
  if (e.size == kMarker32) wide.size = &e.size;
  if (e.compressed == kMarker32) wide.compressed = &e.compressed;
  if (e.offset == kMarker32) wide.offset = &e.offset;
  wide.disk = start_disk16 == kMarker16;
  if (auto r = read_wide_fields(*x, wide, &start_disk); !r) return std::unexpected(r.error());
  if (start_disk != 0) return std::unexpected(unsupported("multi-disk archives are not supported"));
  return raw;
}

// Places an entry's local header, name and extra field, and its data, before the central
// directory.
std::expected<void, Failure> place_entry(Window& w, CentralEntry& e, std::uint64_t cd_offset) {
  if (e.offset > cd_offset || cd_offset - e.offset < kLocalLen)
    return std::unexpected(invalid("local file header out of range"));
  auto h = w.get(e.offset, kLocalLen);
  if (!h) return std::unexpected(h.error());
  if (get32(*h) != kLocalSig) return std::unexpected(invalid("bad local file header signature"));
  e.local_extra_len = get16(*h + 28);
  e.data_offset = e.offset + kLocalLen + get16(*h + 26) + e.local_extra_len;
  if (e.data_offset > cd_offset || cd_offset - e.data_offset < e.compressed)
    return std::unexpected(invalid("entry overlaps the central directory"));
  return {};
}

// What may lie between an entry's data and the next entry (or the central directory):
// nothing, or the data descriptor that the entry announces (with or without its
// signature, with 4- or 8-byte sizes). Returns the descriptor's length.
std::expected<std::uint32_t, ZipError> gap_after(std::uint64_t data_end, bool descriptor,
                                                 std::uint64_t next_start) {
  if (data_end > next_start) return std::unexpected(invalid("entries overlap"));
  const std::uint64_t gap = next_start - data_end;
  if (descriptor) {
    if (gap == 0) return std::unexpected(invalid("missing data descriptor"));
    if (gap != 12 && gap != 16 && gap != 20 && gap != 24)
      return std::unexpected(invalid("bytes between entries"));
    return static_cast<std::uint32_t>(gap);
  }
  if (gap != 0) return std::unexpected(invalid("bytes between entries"));
  return 0;
}

// An entry's place in the file and the end of its data, for the layout check of an
// archive whose central directory is not in file order.
struct Span {
  std::uint64_t offset = 0;
  std::uint64_t data_end = 0;  // the top bit: the entry announces a data descriptor
};
constexpr std::uint64_t kSpanDescriptor = std::uint64_t{1} << 63;

// Fields that extractors act on and that no signature covers must hold values that make
// every extractor write the same thing: a regular file (or a directory) with an ordinary
// mode, under the name as stored.
std::expected<void, ZipError> check_inert_fields(const CentralEntry& e, std::string_view raw) {
  auto fault = [&](std::string_view what) {
    return std::unexpected(entry_fault(raw, e.flags, what));
  };
  if (e.flags & kFlagPatched) return fault("flag bit 5 (patched data) set");
  if (e.needed > kMaxVersionNeeded)
    return fault(fmt::format("version needed to extract {}", e.needed));
  const auto host = static_cast<std::uint8_t>(e.made_by >> 8);
  if (host != kHostDos && host != kHostUnix) return fault(fmt::format("host system {}", host));
  // BusyBox's unzip makes a directory of an MS-DOS entry writable by all.
  if (host == kHostDos && e.dir) return fault("host system 0 on a directory");
  // Bytes past ASCII are read as UTF-8 by some readers and as a code page by others,
  // unless the flag says UTF-8, and then only when they are.
  const bool ascii = std::all_of(raw.begin(), raw.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && !(e.flags & kFlagUtf8)) return fault("a non-ASCII name without the UTF-8 flag");
  if (!ascii && !is_valid_utf8(raw)) return fault("a name that is not valid UTF-8");
  // Info-ZIP's unzip reads a non-ASCII name made by MS-DOS in a code page, flag or not.
  if (!ascii && host == kHostDos) return fault("a non-ASCII name made by MS-DOS");
  // Java's ZipFile reads every entry comment as UTF-8 and stops at the first that is not.
  if (e.comment_not_utf8) return fault("a comment that is not valid UTF-8");

  // Internal attributes: only the text bit, which writers set and readers ignore unless
  // asked to convert line ends; Info-ZIP's unzip gives a file with bit 2 mode 000.
  if ((e.internal & ~1u) != 0)
    return fault(fmt::format("internal attributes 0x{:04x}", e.internal));

  // MS-DOS attributes: the archive bit anywhere, the directory bit on directories only;
  // read-only, hidden, system and volume bits turn into modes or skipped entries.
  constexpr std::uint32_t kDosArchive = 0x20;
  constexpr std::uint32_t kDosDirectory = 0x10;
  const std::uint32_t dos = e.attributes & 0xFFFF;
  if ((dos & ~(kDosArchive | (e.dir ? kDosDirectory : 0))) != 0)
    return fault(fmt::format("MS-DOS attributes 0x{:02x}", dos));
  // A Unix mode: no type but a regular file's (a directory's for a directory), a file
  // readable by its owner and a directory its owner may enter and write (Go and BusyBox
  // apply the mode before they write what is inside), no set-id or sticky bit, not
  // writable by all, and no execute bit on files.
  const std::uint32_t mode = e.attributes >> 16;
  // No Unix mode from MS-DOS is the usual; from Unix, Info-ZIP, Go and BusyBox take it
  // for mode 000.
  if (mode == 0 && host == kHostDos) return {};
  const std::uint32_t type = mode & 0170000;
  const bool type_ok = type == 0 || type == (e.dir ? 0040000u : 0100000u);
  const std::uint32_t owner = e.dir ? 0700 : 0400;
  if (!type_ok || (mode & owner) != owner || (mode & 07000) != 0 || (mode & 0002) != 0 ||
      (!e.dir && (mode & 0111) != 0))
    return fault(fmt::format("Unix mode 0{:o}", mode));
  return {};
}

// Checks an entry's local header against its central record; `raw` is its stored name.
std::expected<void, ZipError> check_local(Window& w, const CentralEntry& e, std::string_view raw) {
  if (e.flags & (kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedHeaders))
    return std::unexpected(unsupported("encrypted entries are not supported"));
  if (auto fields = check_inert_fields(e, raw); !fields) return fields;
  if (e.method != kStored && e.method != kDeflated)
    return std::unexpected(
        unsupported(fmt::format("compression method {} is not supported", e.method)));
  if (e.method == kStored && e.compressed != e.size)
    return std::unexpected(invalid("stored entry sizes differ"));

  // The layout check at open has already placed the header, name, extra field, data and
  // descriptor inside the file.
  const std::size_t header_len = static_cast<std::size_t>(e.data_offset - e.offset);
  auto got = w.get(e.offset, header_len);
  if (!got) return std::unexpected(invalid("could not read local file header"));
  const unsigned char* h = *got;
  if (get32(h) != kLocalSig) return std::unexpected(invalid("bad local file header signature"));
  if (get16(&h[4]) > kMaxVersionNeeded)
    return std::unexpected(
        entry_fault(raw, e.flags, fmt::format("version needed to extract {}", get16(&h[4]))));
  const std::uint16_t local_flags = get16(&h[6]);
  const std::uint16_t local_method = get16(&h[8]);
  const std::uint32_t local_crc = get32(&h[14]);
  std::uint64_t local_compressed = get32(&h[18]);
  std::uint64_t local_size = get32(&h[22]);
  const std::size_t name_len = get16(&h[26]);
  // The lengths were read once at open; a file rewritten since then is not trusted.
  if (get16(&h[28]) != e.local_extra_len || kLocalLen + name_len + e.local_extra_len != header_len)
    return std::unexpected(invalid(kChanged));
  const std::string_view local_name(reinterpret_cast<const char*>(h + kLocalLen), name_len);

  auto differs = [](std::string_view what) {
    return std::unexpected(
        invalid(fmt::format("local header disagrees with the central directory on {}", what)));
  };
  if (local_name != raw) return differs("the name");
  if (local_flags != e.flags) return differs("the flags");
  if (local_method != e.method) return differs("the method");
  auto zip64 = scan_extra(h + kLocalLen + name_len, e.local_extra_len, false, raw, e.flags);
  if (!zip64) return std::unexpected(zip64.error());
  if (auto wide = local_sizes(*zip64, local_size, local_compressed); !wide)
    return std::unexpected(wide.error());

  if (local_flags & kFlagDescriptor) {
    // Values not yet known when the header was written are left zero.
    if (local_crc != 0 && local_crc != e.crc) return differs("the CRC-32");
    if (local_compressed != 0 && local_compressed != e.compressed)
      return differs("the compressed size");
    if (local_size != 0 && local_size != e.size) return differs("the uncompressed size");

    const std::size_t width = *zip64 ? 8 : 4;
    const std::size_t body = 4 + 2 * width;
    if (e.descriptor_len != body && e.descriptor_len != body + 4)
      return std::unexpected(invalid("data descriptor has the wrong size"));
    // A reader that streams finds the end of stored data only by a descriptor it looks
    // for in the data, and Java's refuses stored data with one outright, even none.
    if (e.method == kStored)
      return std::unexpected(entry_fault(raw, e.flags, "stored data with a data descriptor"));
    auto dg = w.get(e.data_offset + e.compressed, e.descriptor_len);
    if (!dg) return std::unexpected(invalid("could not read data descriptor"));
    const unsigned char* p = *dg;
    if (e.descriptor_len == body + 4) {
      if (get32(p) != kDescriptorSig)
        return std::unexpected(invalid("bad data descriptor signature"));
      p += 4;
    }
    const std::uint64_t d_compressed = width == 8 ? get64(p + 4) : get32(p + 4);
    const std::uint64_t d_size = width == 8 ? get64(p + 4 + width) : get32(p + 4 + width);
    if (get32(p) != e.crc || d_compressed != e.compressed || d_size != e.size)
      return std::unexpected(invalid("data descriptor differs from the central directory"));
  } else {
    if (local_crc != e.crc) return differs("the CRC-32");
    if (local_compressed != e.compressed) return differs("the compressed size");
    if (local_size != e.size) return differs("the uncompressed size");
  }
  return refuse_dir_data(w, e, raw);
}

}  // namespace

struct Archive::Impl {
  std::shared_ptr<Fd> file;
  std::uint64_t count = 0;  // entries in the central directory
  std::uint64_t cd_offset = 0;
  std::uint64_t cd_end = 0;
  std::size_t held = 0;   // the archive's entries: the first `held` of the directory
  std::size_t files = 0;  // non-directory entries in the whole central directory
  // The held files' records, in directory order. Directory entries are read again.
  std::vector<CentralEntry> entries;
  // (name hash, place in `entries`) in ascending order, for lookups by name.
  std::vector<std::pair<std::uint64_t, std::size_t>> by_hash;
  // Whether the directory lists its entries in file order; when it does not, the entries'
  // offsets in ascending order, to find where each entry's successor starts.
  bool in_order = true;
  std::vector<std::uint64_t> sorted_offsets;
  // Reading directory entries again walks the central directory from the nearest known
  // record; the next record after the last one read is remembered.
  std::unique_ptr<Window> cd_window;
  std::unique_ptr<Window> local_window;
  // The whole central directory is in `cd_window`, exactly as the records were read at
  // open: it is never filled again, and names come from it.
  bool cd_held = false;
  std::uint64_t cursor_index = 0;
  std::uint64_t cursor_at = 0;

  int fd() const { return file->get(); }

  Window& cd_reader() {
    if (!cd_window) cd_window = std::make_unique<Window>(fd(), kChunk);
    return *cd_window;
  }
  Window& local_reader() {
    if (!local_window) local_window = std::make_unique<Window>(fd(), kLocalWindow);
    return *local_window;
  }

  CentralEntry* find_file(std::uint64_t index) {
    auto it = std::lower_bound(entries.begin(), entries.end(), index,
                               [](const CentralEntry& e, std::uint64_t i) { return e.index < i; });
    return it != entries.end() && it->index == index ? &*it : nullptr;
  }

  // The stored name of an entry, read again from the central directory.
  std::expected<std::string, ZipError> raw_name(const CentralEntry& e) const {
    if (cd_held)
      return std::string(reinterpret_cast<const char*>(cd_window->at(e.name_at())), e.name_len);
    std::string raw(e.name_len, '\0');
    auto got = pread_full(fd(), raw.data(), raw.size(), e.name_at());
    if (!got || *got != raw.size()) return std::unexpected(ZipError{std::string(kChanged)});
    return raw;
  }

  // The decoded name of an entry from its stored name; a file's must still be the name
  // that was there at open (which a held directory keeps).
  std::expected<std::string, ZipError> decoded(const CentralEntry& e, std::string_view raw) const {
    std::string name = decode_name(raw, e.flags);
    if (!e.dir && !cd_held && name_hash(name) != e.name_hash)
      return std::unexpected(ZipError{std::string(kChanged)});
    return name;
  }

  // Where the entry after `e` in file order starts (or the central directory).
  std::expected<std::uint64_t, Failure> next_start(const CentralEntry& e) {
    if (!in_order) {
      auto it = std::upper_bound(sorted_offsets.begin(), sorted_offsets.end(), e.offset);
      return it == sorted_offsets.end() ? cd_offset : *it;
    }
    if (e.index + 1 == count) return cd_offset;
    CentralEntry next;
    if (auto r = parse_central(cd_reader(), e.at + e.record_len, cd_end, next); !r)
      return std::unexpected(r.error());
    return next.offset;
  }

  // Reads the record of the held directory entry `index` again, with what the layout
  // check found for it at open.
  std::expected<CentralEntry, Failure> reread(std::uint64_t index) {
    std::uint64_t k = 0;
    std::uint64_t at = cd_offset;
    if (cursor_index <= index && cursor_index > 0) {
      k = cursor_index;
      at = cursor_at;
    }
    auto after =
        std::lower_bound(entries.begin(), entries.end(), index,
                         [](const CentralEntry& e, std::uint64_t i) { return e.index < i; });
    if (after != entries.begin() && std::prev(after)->index + 1 > k) {
      k = std::prev(after)->index + 1;
      at = std::prev(after)->at + std::prev(after)->record_len;
    }
    Window& w = cd_reader();
    for (; k < index; ++k) {
      if (at > cd_end || cd_end - at < kCentralLen) return std::unexpected(invalid(kChanged));
      auto h = w.get(at, kCentralLen);
      if (!h) return std::unexpected(h.error());
      if (get32(*h) != kCentralSig) return std::unexpected(invalid(kChanged));
      at += kCentralLen + get16(*h + 28) + get16(*h + 30) + get16(*h + 32);
    }
    CentralEntry e;
    auto name = parse_central(w, at, cd_end, e);
    if (!name) return std::unexpected(name.error());
    e.index = index;
    e.dir = names_dir(decode_name(*name, e.flags));
    if (!e.dir) return std::unexpected(invalid(kChanged));
    cursor_index = index + 1;
    cursor_at = at + e.record_len;
    if (auto placed = place_entry(local_reader(), e, cd_offset); !placed)
      return std::unexpected(placed.error());
    auto next = next_start(e);
    if (!next) return std::unexpected(next.error());
    if (e.flags & kFlagDescriptor) {
      auto gap = gap_after(e.data_offset + e.compressed, true, *next);
      if (!gap) return std::unexpected(gap.error());
      e.descriptor_len = *gap;
    }
    return e;
  }

  // The entry `index` with its local header checked: a held file's own record, or a
  // directory entry's read again into `dir`. `raw` receives the stored name, when asked
  // for or needed for the check.
  std::expected<CentralEntry*, ZipError> open_header(std::uint64_t index, CentralEntry& dir,
                                                     std::string* raw) {
    if (index >= held) return std::unexpected(invalid("entry index out of range"));
    CentralEntry* e = find_file(index);
    if (e == nullptr) {
      auto again = reread(index);
      // The record was read and checked once at open.
      if (!again) return std::unexpected(ZipError{std::string(kChanged)});
      dir = *again;
      e = &dir;
    }
    if (raw == nullptr && e->verified) return e;
    auto name = raw_name(*e);
    if (!name) return std::unexpected(name.error());
    if (!e->verified) {
      if (auto checked = check_local(local_reader(), *e, *name); !checked)
        return std::unexpected(checked.error());
      e->verified = true;
    }
    if (raw != nullptr) *raw = std::move(*name);
    return e;
  }

  std::expected<void, Failure> read_directory(const EndRecord& end, std::size_t hold_files);
};

// Reads the whole central directory, which must hold exactly the declared entries, one
// record at a time, and checks that the entries tile the file: in file order, local header,
// name, extra field, data and (with flag bit 3) a data descriptor, then the next entry, from
// offset 0 up to the central directory. So no reader can find data that another one skips.
// Holds the records of the files up to the first one that makes `hold_files` + 1 files;
// the entries after it are checked and counted, but not held.
//
// A fault of the directory itself comes first, then the first entry whose local header
// cannot be placed, then the first fault of the tiling in file order.
std::expected<void, Failure> Archive::Impl::read_directory(const EndRecord& end,
                                                           std::size_t hold_files) {
  Impl& a = *this;
  if (end.count > end.cd_size / kCentralLen)
    return std::unexpected(invalid("central directory holds fewer entries than declared"));
  a.count = end.count;
  a.cd_offset = end.cd_offset;
  a.cd_end = end.cd_offset + end.cd_size;
  const bool small = end.cd_size <= kHeldDirectory;
  Window cd(a.fd(), small ? static_cast<std::size_t>(end.cd_size) : kChunk);
  Window local(a.fd(), kLocalWindow);

  bool holding = true;
  std::optional<Failure> misplaced;  // the first local header that could not be placed
  // While the directory is in file order, the tiling is checked on the way: each entry
  // against the one before it.
  std::optional<ZipError> tiling;
  struct Previous {
    std::uint64_t offset = 0;
    std::uint64_t data_end = 0;
    bool descriptor = false;
    std::optional<std::size_t> held;  // its place in a.entries
  };
  std::optional<Previous> prev;
  auto close_previous = [&](std::uint64_t next_start) {
    auto gap = gap_after(prev->data_end, prev->descriptor, next_start);
    if (!gap) {
      if (!tiling) tiling = gap.error();
    } else if (prev->held) {
      a.entries[*prev->held].descriptor_len = *gap;
    }
  };
  // Out of file order, the places of all entries are sorted instead; up to a bound.
  std::vector<Span> spans;
  bool spans_complete = true;

  std::uint64_t at = a.cd_offset;
  for (std::uint64_t i = 0; i < end.count; ++i) {
    CentralEntry e;
    auto raw = parse_central(cd, at, a.cd_end, e);
    if (!raw) return std::unexpected(raw.error());
    e.index = i;
    at += e.record_len;
    const std::string name = decode_name(*raw, e.flags);
    e.dir = names_dir(name);
    if (!e.dir) ++a.files;
    bool hold = false;
    if (holding) {
      ++a.held;
      hold = !e.dir;
      // This entry is the first file past the limit: enough to know the limit is passed.
      if (a.files > hold_files) holding = false;
    }
    if (hold) e.name_hash = name_hash(name);

    if (!misplaced) {
      if (auto placed = place_entry(local, e, a.cd_offset); !placed) {
        misplaced = placed.error();
      } else {
        // The header is at hand: a held file's check is done now rather than read again
        // later. One that fails, or needs the data descriptor's place, is checked when its
        // header is opened, which then gives the fault.
        if (hold && !(e.flags & kFlagDescriptor))
          e.verified = check_local(local, e, *raw).has_value();
        const bool descriptor = (e.flags & kFlagDescriptor) != 0;
        const std::uint64_t data_end = e.data_offset + e.compressed;
        if (!prev) {
          if (e.offset != 0) tiling = invalid("bytes before the first entry");
        } else if (e.offset < prev->offset) {
          a.in_order = false;
        } else if (a.in_order) {
          close_previous(e.offset);
        }
        prev = Previous{e.offset, data_end, descriptor, std::nullopt};
        if (hold) prev->held = a.entries.size();
        if (spans.size() == kMaxUnordered) {
          spans_complete = false;
          spans = {};
        }
        if (spans_complete)
          spans.push_back({e.offset, data_end | (descriptor ? kSpanDescriptor : 0)});
      }
    }
    if (hold) a.entries.push_back(e);
  }
  if (at != a.cd_end)
    return std::unexpected(invalid("central directory holds more bytes than its entries"));
  if (misplaced) return std::unexpected(*misplaced);
  if (small && end.count > 0 && cd.holds_once(a.cd_offset, static_cast<std::size_t>(end.cd_size))) {
    a.cd_window = std::make_unique<Window>(std::move(cd));
    a.cd_held = true;
  }
  if (end.count == 0) {
    if (a.cd_offset != 0) return std::unexpected(invalid("bytes before the central directory"));
    return {};
  }
  if (a.in_order) {
    close_previous(a.cd_offset);
    if (tiling) return std::unexpected(*tiling);
    return {};
  }

  if (!spans_complete) return std::unexpected(invalid(kOutOfOrder));
  std::sort(spans.begin(), spans.end(),
            [](const Span& x, const Span& y) { return x.offset < y.offset; });
  if (spans.front().offset != 0) return std::unexpected(invalid("bytes before the first entry"));
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const std::uint64_t next = k + 1 == spans.size() ? a.cd_offset : spans[k + 1].offset;
    auto gap = gap_after(spans[k].data_end & ~kSpanDescriptor,
                         (spans[k].data_end & kSpanDescriptor) != 0, next);
    if (!gap) return std::unexpected(gap.error());
  }
  a.sorted_offsets.reserve(spans.size());
  for (const Span& s : spans) a.sorted_offsets.push_back(s.offset);
  spans = {};
  for (CentralEntry& e : a.entries) {
    if (!(e.flags & kFlagDescriptor)) continue;
    auto next = a.next_start(e);
    if (!next) return std::unexpected(next.error());
    e.descriptor_len = static_cast<std::uint32_t>(*next - (e.data_offset + e.compressed));
  }
  return {};
}

std::expected<Archive, Failure> Archive::open(const std::string& path, std::size_t hold_files) {
  auto opened = open_regular(path);
  if (!opened) {
    // A directory opens as well, but it is not an archive either.
    if ((opened.error().os_code == 0 && opened.error().message == kNotRegular) ||
        opened.error().os_code == EISDIR)
      return std::unexpected(invalid(kNotRegular));
    return std::unexpected(opened.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->file = std::make_shared<Fd>(std::move(*opened));
  const int fd = impl->fd();

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));

  auto end = find_end_record(fd, static_cast<std::uint64_t>(st.st_size));
  if (!end) return std::unexpected(end.error());
  try {
    if (auto read = impl->read_directory(*end, hold_files); !read)
      return std::unexpected(read.error());
    impl->by_hash.reserve(impl->entries.size());
    for (std::size_t k = 0; k < impl->entries.size(); ++k)
      impl->by_hash.emplace_back(impl->entries[k].name_hash, k);
    std::sort(impl->by_hash.begin(), impl->by_hash.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::from_errno(ENOMEM));
  }
  return Archive(std::move(impl));
}

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;

std::size_t Archive::size() const {
  return impl_ ? impl_->held : 0;
}

std::size_t Archive::file_count() const {
  return impl_ ? impl_->files : 0;
}

std::expected<EntryInfo, ZipError> Archive::entry_header(std::size_t index) {
  if (!impl_) return std::unexpected(invalid("entry index out of range"));
  CentralEntry dir;
  std::string raw;
  auto e = impl_->open_header(index, dir, &raw);
  if (!e) return std::unexpected(e.error());
  auto name = impl_->decoded(**e, raw);
  if (!name) return std::unexpected(name.error());
  EntryInfo info;
  info.name = std::move(*name);
  info.raw_name = std::move(raw);
  info.size = (*e)->size;
  info.compressed_size = (*e)->compressed;
  info.method = (*e)->method;
  info.flags = (*e)->flags;
  info.crc32 = (*e)->crc;
  return info;
}

std::expected<std::string, ZipError> Archive::entry_name(std::size_t index) {
  if (!impl_ || index >= impl_->held) return std::unexpected(invalid("entry index out of range"));
  CentralEntry dir;
  const CentralEntry* e = impl_->find_file(index);
  if (e == nullptr) {
    auto again = impl_->reread(index);
    if (!again) return std::unexpected(ZipError{std::string(kChanged)});
    dir = *again;
    e = &dir;
  }
  auto raw = impl_->raw_name(*e);
  if (!raw) return std::unexpected(raw.error());
  return impl_->decoded(*e, *raw);
}

std::expected<EntryReader, ZipError> Archive::open_entry(std::size_t index, ReadScratch* scratch) {
  if (!impl_) return std::unexpected(invalid("entry index out of range"));
  CentralEntry dir;
  auto e = impl_->open_header(index, dir, nullptr);
  if (!e) return std::unexpected(e.error());
  auto r = std::make_unique<EntryReader::Impl>();
  r->file = impl_->file;
  r->method = (*e)->method;
  r->next = (*e)->data_offset;
  r->left = (*e)->compressed;
  r->want_crc = (*e)->crc;
  r->want_size = (*e)->size;
  r->crc = 0;
  r->scratch = scratch ? scratch->impl_.get() : nullptr;
  return EntryReader(std::move(r));
}

std::expected<EntryReader, ZipError> Archive::open_by_name(std::string_view name,
                                                           ReadScratch* scratch) {
  const ZipError not_found{"specified file not found in archive"};
  if (!impl_) return std::unexpected(not_found);
  std::optional<std::uint64_t> index;
  if (!names_dir(name)) {
    // Candidates by hash, in directory order; each confirmed by its name read again.
    const auto range = std::equal_range(
        impl_->by_hash.begin(), impl_->by_hash.end(), std::pair{name_hash(name), std::size_t{0}},
        [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto it = range.first; it != range.second && !index; ++it) {
      const CentralEntry& e = impl_->entries[it->second];
      auto raw = impl_->raw_name(e);
      if (raw && decode_name(*raw, e.flags) == name) index = e.index;
    }
  } else {
    // Directory names are not held; they are read again when one is asked for.
    for (std::uint64_t i = 0; i < impl_->held && !index; ++i) {
      if (impl_->find_file(i) != nullptr) continue;
      auto got = entry_name(i);
      if (got && *got == name) index = i;
    }
  }
  if (!index) return std::unexpected(not_found);
  return open_entry(static_cast<std::size_t>(*index), scratch);
}

EntryReader::EntryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryReader::~EntryReader() = default;
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;

bool EntryReader::archive_fault() const {
  return impl_ && impl_->archive_fault;
}

std::expected<std::size_t, IoError> EntryReader::read(char* buf, std::size_t n) {
  if (!impl_) return 0;
  Impl& r = *impl_;
  if (r.failed) return std::unexpected(*r.failed);
  if (r.done || n == 0) return 0;
  auto* out = reinterpret_cast<unsigned char*>(buf);
  return r.method == kStored ? r.read_stored(out, n) : r.read_deflated(out, n);
}

}  // namespace support::zip
