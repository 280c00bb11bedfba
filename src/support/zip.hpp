// ZIP container: a streaming writer with one fixed entry layout, and a strict reader.
// Every offset and length read from a file is checked before use. Prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/io.hpp"

namespace support::zip {

// A central directory up to this size is read in one piece and kept: names are then read
// again from memory. A larger one is read in windows, and names from the file.
inline constexpr std::size_t kHeldDirectory = std::size_t{1} << 20;

// A fault of the archive itself (the text is shown after "zip 包损坏: " and similar).
struct ZipError {
  std::string text;
};
using Failure = std::variant<IoError, ZipError>;
std::string display(const Failure& f);

// Writes entries in call order: DEFLATE level 6, DOS time 0x0000 / date 0x0021, made by
// Unix, external attributes 0100644 << 16, no extra fields, no comments, no ZIP64.
// Names holding a byte >= 0x80 get flag bit 11 (UTF-8). Sizes and CRC-32 are patched
// into the local header after the data, so the fd must be seekable.
class Writer {
 public:
  // Takes ownership of `fd` (opened for writing, positioned at 0) and closes it.
  explicit Writer(int fd);
  ~Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Finishes the previous entry (if any) and starts a new one. A name already written
  // fails with ZipError "Duplicate filename".
  std::expected<void, Failure> start_entry(std::string_view name);
  // Compresses bytes into the current entry. Passing 4,294,967,295 bytes of data fails
  // with IoError "Large file option has not been set".
  std::expected<void, IoError> write(std::string_view bytes);
  // Appends DEFLATE data compressed elsewhere to the current entry, with the CRC-32 and the
  // length of the bytes it stands for; the pieces of one entry must join into one stream.
  // Not to be mixed with write() in one entry. The same size limit applies.
  std::expected<void, IoError> write_deflated(std::string_view deflated, std::uint32_t crc,
                                              std::uint64_t size);
  // Finishes the last entry, writes the central directory and end record, flushes and
  // closes the file.
  std::expected<void, Failure> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct EntryInfo {
  std::string name;        // decoded: UTF-8 (flag bit 11, lossy) or CP437
  std::string raw_name;    // the stored bytes
  std::uint64_t size = 0;  // declared uncompressed size
  std::uint64_t compressed_size = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  bool is_dir() const;  // name ends in '/'
};

class EntryReader;

// Decoder state and an input buffer that one thread reuses from entry to entry, instead of
// each entry making its own. Serves one open entry at a time.
class ReadScratch {
 public:
  ReadScratch();
  ~ReadScratch();
  ReadScratch(const ReadScratch&) = delete;
  ReadScratch& operator=(const ReadScratch&) = delete;

 private:
  friend class Archive;
  friend class EntryReader;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A read-only archive over a file. Opening checks the end record and the central
// directory; opening an entry's header checks the entry against its local header.
// A central directory of up to 1 MiB is kept as it was read, and names are read again from
// it. From a larger one no entry name is held: names are read again from the file when
// asked for, and a small record is kept only for each file entry of the archive's entries,
// so that memory grows with neither the names nor the directory entries.
class Archive {
 public:
  // `hold_files`: the archive's entries end with the first one that makes more than that
  // many non-directory entries; the rest of the central directory is still checked and
  // counted, but not held, so a huge directory does not become memory. A central directory
  // that does not list its entries in file order (no standard writer makes one) is refused
  // past 65,535 entries: ZipError "invalid Zip archive: central directory out of file order".
  static std::expected<Archive, Failure> open(const std::string& path,
                                              std::size_t hold_files = SIZE_MAX);
  ~Archive();
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Entries held (all of them unless the `hold_files` limit was passed).
  std::size_t size() const;
  // Non-directory entries in the whole central directory, held or not.
  std::size_t file_count() const;
  // Opens the header of entry `index`: fails (ZipError) for encrypted entries, methods
  // other than stored/DEFLATE, ZIP64, and local headers that disagree with the central
  // directory. A directory entry's record is read again, walking the central directory
  // from the nearest record known, so taking the entries in order costs one pass.
  std::expected<EntryInfo, ZipError> entry_header(std::size_t index);
  // The decoded name of entry `index`, read again; a file entry's name must be the one it
  // had at open (else ZipError "file changed while being read").
  std::expected<std::string, ZipError> entry_name(std::size_t index);
  // Opens entry `index` for reading its data, with the caller's scratch (which must outlive
  // the reader) or else one of its own.
  std::expected<EntryReader, ZipError> open_entry(std::size_t index,
                                                  ReadScratch* scratch = nullptr);
  // Opens the first entry whose decoded name equals `name` exactly, as open_entry does.
  std::expected<EntryReader, ZipError> open_by_name(std::string_view name,
                                                    ReadScratch* scratch = nullptr);
  // Several threads at once may call entry_name and open_entry for file entries whose
  // headers are already open; everything else is for one thread at a time.

 private:
  struct Impl;
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class EntryReader;
};

// Streams an entry's uncompressed data; one reader serves one thread. The CRC-32 is checked when
// the data ends: a mismatch is IoError "Invalid checksum"; corrupt DEFLATE data is IoError "corrupt
// deflate stream".
class EntryReader {
 public:
  ~EntryReader();
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // Reads up to `n` bytes; returns 0 at the end of the data. Data that runs past or stops
  // short of the declared size fails, once it ends, with "invalid Zip archive: entry data
  // differs from its declared size", a fault of the archive (archive_fault()); until then
  // every byte is handed out, for the caller's budget to count.
  std::expected<std::size_t, IoError> read(char* buf, std::size_t n);
  // Whether the last failure was a fault of the archive rather than of reading or inflating.
  bool archive_fault() const;

 private:
  struct Impl;
  explicit EntryReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Archive;
};

}  // namespace support::zip
