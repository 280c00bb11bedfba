/*
 * Tests the writer and reader of support::zip with archives from zip::Writer, from external tools
 * and from a builder that sets header fields at will. Raw describes one entry, build turns a list
 * of them into bytes plus a Layout of record offsets, and tests patch the bytes at those offsets.
 * probe puts the bytes in a temporary file and probe_file walks it: open, header, lookup by name,
 * full read. The Outcome tells at which stage the walk stopped and with what text. Refusal tests
 * compare both, so moving a check from opening to header reading changes the expected results.
 */
#include "support/zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "e2e/pkg_fixture.hpp"
#include "unit/zlib_reference.hpp"

namespace {

namespace fs = std::filesystem;
namespace zip = support::zip;

using test::deflate_raw;
using test::get16;
using test::get32;
using test::set16;
using test::set32;
using test::TempDir;

// Deterministic bytes that DEFLATE cannot shrink.
std::string noise(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  for (auto& c : s) {
    // A linear congruential generator: unsigned overflow takes each step modulo 2^32. The top byte
    // is used because the low bits of such a generator repeat after short periods. The same seed
    // gives the same bytes again, so a test can rebuild its data to compare.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Uses zlib's CRC-32, the checksum that ZIP records carry. crc32_z takes a size_t length, so the
// size needs no narrowing.
std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

// Returns the field as a string, so a record can be written as a sum of its fields in file order.
// The string gets its full length first because set16 writes into bytes that are already there.
std::string le16(std::uint16_t v) {
  std::string s(2, '\0');
  set16(s, 0, v);
  return s;
}
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  set32(s, 0, v);
  return s;
}
// The low half comes first, as ZIP stores numbers in little-endian order. For example, 2^40
// becomes le32(0) followed by le32(256).
std::string le64(std::uint64_t v) {
  return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
}
// Overwrites eight bytes in place, low half first; the buffer must already reach at + 8.
void set64(std::string& b, std::size_t at, std::uint64_t v) {
  set32(b, at, static_cast<std::uint32_t>(v));
  set32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// Offsets of the records in an archive, found through its end record.
struct Layout {
  // Right only for an archive without a comment, since layout_of takes the last 22 bytes to be the
  // end record.
  std::size_t end;
  std::size_t zip64_end = std::string::npos;  // the ZIP64 end record, when there is one
  std::size_t cd;
  std::vector<std::size_t> central;  // central header of each entry
  std::vector<std::size_t> local;    // local header of each entry
};
// Reads the offsets back from finished bytes instead of tracking them during building, so it
// serves archives from build and from the writer alike. It checks nothing: the input must be a
// well-formed archive of at least 22 bytes with no archive comment.
Layout layout_of(const std::string& b) {
  Layout l;
  l.end = b.size() - 22;
  l.cd = get32(b, l.end + 16);
  std::size_t count = get16(b, l.end + 10);
  // The ZIP64 locator is 20 bytes long and sits directly before the end record. The offset 8 bytes
  // into it leads to the ZIP64 end record, whose entry count at 32 and directory offset at 48
  // replace the values read above, which may be markers. Only the low 32 bits are read, enough for
  // the small archives used here.
  if (l.end >= 20 && get32(b, l.end - 20) == 0x07064b50) {
    l.zip64_end = get32(b, l.end - 20 + 8);
    l.cd = get32(b, l.zip64_end + 48);
    count = get32(b, l.zip64_end + 32);
  }
  std::size_t at = l.cd;
  for (std::size_t i = 0; i < count; ++i) {
    l.central.push_back(at);
    // A marked offset is the last value of the central ZIP64 extra field (24 bytes).
    const std::uint32_t off = get32(b, at + 42);
    // The extra field starts after the 46 fixed bytes and the name; 4 skips its id and length, and
    // 16 skips the two sizes. For the name "a.txt" the offset is read 46 + 5 + 4 + 16 = 71 bytes
    // into the header.
    l.local.push_back(off != 0xFFFFFFFF ? off : get32(b, at + 46 + get16(b, at + 28) + 4 + 16));
    // A central header is 46 fixed bytes followed by the name, the extra field and the comment, so
    // all three lengths are needed to reach the next one.
    at += 46 + get16(b, at + 28) + get16(b, at + 30) + get16(b, at + 32);
  }
  return l;
}

// Writes the entries with the writer under test and returns the bytes of the finished file.
// Failures are recorded with EXPECT, so the test goes on and the caller still gets whatever was
// written.
std::string write_archive(const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& entries) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  zip::Writer w(fd);
  for (const auto& [name, data] : entries) {
    auto s = w.start_entry(name);
    EXPECT_TRUE(s.has_value()) << zip::display(s.error());
    // Uneven pieces, so entries span buffer boundaries in the middle of a write.
    for (std::size_t at = 0; at < data.size(); at += 40000) {
      // substr clips the last piece to what is left: 70000 bytes go in as 40000 and 30000. An
      // empty entry makes no write call at all, which must still give a valid entry.
      auto r = w.write(std::string_view(data).substr(at, 40000));
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
  }
  auto f = w.finish();
  EXPECT_TRUE(f.has_value()) << zip::display(f.error());
  return test::read_file(path);
}

// Where a hostile archive was refused: opening it, opening an entry's header, or reading.
enum class Stage { Open, Header, Read, Accepted };

// The entries are filled only when the whole archive was accepted; on a refusal those read so far
// are dropped and text holds the message.
struct Outcome {
  Stage stage = Stage::Accepted;
  std::string text;
  std::vector<std::pair<std::string, std::string>> entries;  // name, data when accepted
};

// Lets the checks compare and print stages as words, since gtest has no readable form for an enum
// class. The last return is reached only by a value outside the enumeration.
std::string stage_name(Stage s) {
  switch (s) {
    case Stage::Open:
      return "open";
    case Stage::Header:
      return "header";
    case Stage::Read:
      return "read";
    case Stage::Accepted:
      return "accepted";
  }
  return "?";
}

// Everything a verifier does with an archive: every header, every entry by name, every byte.
Outcome probe_file(const std::string& path) {
  Outcome o;
  auto archive = zip::Archive::open(path);
  // Refusals keep the display text of the error as it is, because the tests compare it word for
  // word.
  if (!archive) return {Stage::Open, zip::display(archive.error()), {}};
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto h = archive->entry_header(i);
    if (!h) return {Stage::Header, h.error().text, {}};
    // Opens by name and not by index, so a lookup that disagrees with the listed headers shows up
    // here.
    auto r = archive->open_by_name(h->name);
    // A failure to open the entry counts as the header stage, since none of its data has been read
    // yet.
    if (!r) return {Stage::Header, r.error().text, {}};
    std::string data;
    std::vector<char> buf(65536);
    for (;;) {
      auto n = r->read(buf.data(), buf.size());
      if (!n) return {Stage::Read, n.error().display(), {}};
      // Only a read of 0 ends the entry. Checksum and size faults are told when the data ends, so
      // stopping once the declared size has arrived would miss them.
      if (*n == 0) break;
      data.append(buf.data(), *n);
    }
    o.entries.emplace_back(h->name, std::move(data));
  }
  return o;
}

Outcome probe(const std::string& bytes) {
  // One directory serves all calls, as some tests call this thousands of times. The file name is
  // reused as well, so two calls must not run at the same time.
  static const TempDir dir;
  // A new file each time: rewriting a truncated one makes some file systems flush it.
  std::remove(dir.file("probe.zip").c_str());
  test::write_file(dir.file("probe.zip"), bytes);
  return probe_file(dir.file("probe.zip"));
}

// Runs a shell command, returning its exit status and standard output.
std::pair<int, std::string> shell(const std::string& cmd) {
  // popen captures standard output only; callers that want the error text in the result add 2>&1
  // to the command.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, {}};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  // An exit status lies between 0 and 255, so -1 cannot be mistaken for one. It marks a command
  // that did not start or that a signal ended.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The shell resolves the name itself through command -v, so the tool is looked up but not run.
bool have(const std::string& tool) {
  return shell("command -v " + tool + " >/dev/null 2>&1").first == 0;
}

// ---------------------------------------------------------------------------------------
// A test-side archive builder with every field under the test's control.

struct Raw {
  std::string name;
  std::string plain;  // uncompressed content
  // 8 is DEFLATE and 0 is stored. Only 8 makes payload_of compress; for another number the plain
  // bytes go in as they are, under that method.
  std::uint16_t method = 8;
  std::uint16_t flags = 0;
  std::optional<std::string> payload;     // stored bytes; default: plain, deflated for method 8
  std::optional<std::uint32_t> size;      // declared uncompressed size; default: plain's
  std::optional<std::uint32_t> crc;       // declared CRC-32; default: plain's
  // Written as given after the ZIP64 field that wide adds, so a test can make it malformed or
  // repeat an id.
  std::string extra;                      // central extra field
  std::string local_extra;                // local extra field
  std::string comment;                    // central entry comment
  std::optional<std::string> descriptor;  // written after the data; sets flag bit 3
  // Sizes (and the central offset) as ZIP64 markers, the values in ZIP64 extra fields
  // placed before `extra` and `local_extra`.
  bool wide = false;
  // External attributes; default: a directory 040755 with the MS-DOS directory bit for a
  // name ending in '/', else a file 0100644.
  std::optional<std::uint32_t> attrs;
  std::uint16_t made_by = 0x0314;  // Unix, 2.0
  // Version 2.0, enough for DEFLATE and directories.
  std::uint16_t needed = 20;
  std::uint16_t internal = 0;  // internal attributes
};

// Leaves the optional fields unset, so build derives payload, size and CRC from plain until a test
// overrides one of them.
Raw raw(std::string name, std::string plain, std::uint16_t method = 8, std::uint16_t flags = 0) {
  Raw r;
  r.name = std::move(name);
  r.plain = std::move(plain);
  r.method = method;
  r.flags = flags;
  return r;
}

// Declares a size of the test's choice in both headers while the payload and CRC still belong to
// the whole of plain. The size may also be larger than the data: one case declares 400 for a text
// of 19 bytes.
Raw understated(std::string name, std::string plain, std::uint32_t size) {
  Raw r = raw(std::move(name), std::move(plain));
  r.size = size;
  return r;
}

// The layout describes the bytes as they were built. Inserting bytes makes the offsets behind them
// stale, so a patch should finish using those first.
struct Built {
  std::string bytes;
  Layout layout;
};

std::string payload_of(const Raw& r) {
  // A given payload wins even if it does not fit plain. That is how a corrupt or shortened stream
  // gets behind headers that otherwise agree.
  if (r.payload) return *r.payload;
  return r.method == 8 ? deflate_raw(r.plain) : r.plain;
}

// A data descriptor agreeing with `r`; `wide` gives the 8-byte sizes that follow a local
// ZIP64 extra field.
std::string descriptor(const Raw& r, bool with_sig, bool wide = false) {
  // Four zero bytes after a 32-bit value make it a little-endian 64-bit one. A descriptor is thus
  // 12 bytes, or 20 when wide, and 4 more with the signature.
  auto size = [wide](std::uint32_t v) { return le32(v) + (wide ? le32(0) : ""); };
  // The CRC and sizes are read from `r` at this moment, so method, payload, crc and size must be
  // set before this is called.
  return (with_sig ? le32(0x08074b50) : "") + le32(r.crc.value_or(crc_of(r.plain))) +
         size(static_cast<std::uint32_t>(payload_of(r).size())) +
         size(r.size.value_or(static_cast<std::uint32_t>(r.plain.size())));
}

// Writes the prefix, each local header with its data, the central directory and then the end
// records. Local and central headers are made in the same pass from the same values, so an archive
// is consistent unless a Raw field or a later patch makes it differ. An empty list gives an
// archive of end records only.
Built build(const std::vector<Raw>& entries, const std::string& prefix = "",
            bool zip64_end = false) {
  std::string out = prefix;
  std::string cd;
  for (const Raw& r : entries) {
    const std::string data = payload_of(r);
    // Bit 3 announces a data descriptor and is set in both headers, as the reader compares their
    // flags.
    const std::uint16_t flags = r.descriptor ? (r.flags | 8) : r.flags;
    const std::uint32_t crc = r.crc.value_or(crc_of(r.plain));
    const std::uint32_t size = r.size.value_or(static_cast<std::uint32_t>(r.plain.size()));
    const auto csize = static_cast<std::uint32_t>(data.size());
    // Taken before the local header is appended, so it is the position of that header. It counts
    // the prefix too, which keeps the offsets right for an archive that does not start at byte 0.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // One string serves both headers, since CRC, compressed size and uncompressed size follow one
    // another in each. The CRC has no ZIP64 form and stays in place when the sizes become markers.
    const std::string sizes = r.wide ? le32(crc) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF)
                                     : le32(crc) + le32(csize) + le32(size);
    // In the ZIP64 field, id 1, the uncompressed size comes before the compressed one, the reverse
    // of their order in the header itself.
    const std::string local_extra =
        (r.wide ? le16(1) + le16(16) + le64(size) + le64(csize) : "") + r.local_extra;
    // The central field adds the offset because that is a marker here too: three values of 8 bytes
    // make the length 24, against 16 in the local header.
    const std::string extra =
        (r.wide ? le16(1) + le16(24) + le64(size) + le64(csize) + le64(offset) : "") + r.extra;
    const bool is_dir = !r.name.empty() && r.name.back() == '/';
    // The upper 16 bits hold the Unix mode with its file type, the low byte the MS-DOS attributes,
    // where 0x10 is the directory bit.
    const std::uint32_t attrs = r.attrs.value_or(is_dir ? (040755u << 16) | 0x10 : 0100644u << 16);
    // With a descriptor, the 12 bytes of CRC and sizes are zero here and the values follow the
    // data. The time is 0 and the date 0x21, which packs year 0 (1980), month 1 and day 1 as 1 *
    // 32 + 1.
    out += le32(0x04034b50) + le16(r.needed) + le16(flags) + le16(r.method) + le16(0) + le16(0x21) +
           (r.descriptor ? std::string(12, '\0') : sizes) +
           le16(static_cast<std::uint16_t>(r.name.size())) +
           le16(static_cast<std::uint16_t>(local_extra.size())) + r.name + local_extra + data +
           r.descriptor.value_or("");
    // The central record carries the real CRC and sizes even when the local header leaves them to
    // a descriptor. The offset becomes a marker together with the sizes, or the 24-byte ZIP64
    // field would hold one value too many.
    cd += le32(0x02014b50) + le16(r.made_by) + le16(r.needed) + le16(flags) + le16(r.method) +
          le16(0) + le16(0x21) + sizes + le16(static_cast<std::uint16_t>(r.name.size())) +
          le16(static_cast<std::uint16_t>(extra.size())) +
          le16(static_cast<std::uint16_t>(r.comment.size())) + le16(0) + le16(r.internal) +
          le32(attrs) + le32(r.wide ? 0xFFFFFFFF : offset) + r.name + extra + r.comment;
  }
  // Read before the directory is appended, so it is the place where the directory starts.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  // Wraps past 65,535 entries, so a larger archive has to ask for zip64_end, where the count is
  // written in 64 bits.
  const auto n = static_cast<std::uint16_t>(entries.size());
  if (!zip64_end) {
    out += cd + le32(0x06054b50) + le16(0) + le16(0) + le16(n) + le16(n) +
           le32(static_cast<std::uint32_t>(cd.size())) + le32(cd_offset) + le16(0);
    return {out, layout_of(out)};
  }
  // ZIP64 end record and locator; the end record holds only markers.
  out += cd;
  // The locator has to point at the ZIP64 end record, so its place is noted once the directory is
  // in the output.
  const std::uint64_t zip64_at = out.size();
  // The size field leaves out the signature and itself: 44 bytes follow it, 56 in all. The count
  // appears twice, for this disk and for the whole archive.
  out += le32(0x06064b50) + le64(44) + le16(0x031e) + le16(45) + le32(0) + le32(0) +
         le64(entries.size()) + le64(entries.size()) + le64(cd.size()) + le64(cd_offset);
  // The locator names disk 0, the offset of the record above and a total of one disk.
  out += le32(0x07064b50) + le32(0) + le64(zip64_at) + le32(1);
  out += le32(0x06054b50) + le16(0xFFFF) + le16(0xFFFF) + le16(0xFFFF) + le16(0xFFFF) +
         le32(0xFFFFFFFF) + le32(0xFFFFFFFF) + le16(0);
  return {out, layout_of(out)};
}

// The base archive that many tests patch. The first entry compresses well and the second does not.
// Patches address them as index 0 and 1, and one counts on "b/c.bin" being 7 bytes long, so
// changing these entries means checking the patches as well.
const std::vector<Raw> kTwo = {raw("a.txt", "hello hello hello\n"), raw("b/c.bin", noise(400))};

// ---------------------------------------------------------------------------------------

TEST(ZipWriter, RoundTripsEntriesOfEveryShape) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"empty", ""},
      {"small.txt", "hello, world\n"},
      {"noise.bin", noise(200000)},  // spans several output buffers
      {"zeros.bin", std::string(3 << 20, '\0')},
      {"d/naïve ü.txt", "utf-8 name"},
  };
  write_archive(dir.file("rt.zip"), entries);

  auto archive = zip::Archive::open(dir.file("rt.zip"));
  ASSERT_TRUE(archive.has_value()) << zip::display(archive.error());
  ASSERT_EQ(archive->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, data] = entries[i];
    auto h = archive->entry_header(i);
    ASSERT_TRUE(h.has_value()) << h.error().text;
    EXPECT_EQ(h->name, name);
    EXPECT_EQ(h->raw_name, name);
    EXPECT_EQ(h->size, data.size());
    // The empty entry is written with DEFLATE as well, so the method does not depend on the data.
    EXPECT_EQ(h->method, 8);
    EXPECT_EQ(h->crc32, crc_of(data));
    // Entry 4 is the one with a non-ASCII name. Bit 11 marks a name as UTF-8, and the writer sets
    // it only where it is needed.
    EXPECT_EQ(h->flags, i == 4 ? 0x0800 : 0) << name;
    EXPECT_FALSE(h->is_dir());
  }
  // Opens the file afresh and reads the data this time; the loop above has looked at headers only.
  const Outcome o = probe_file(dir.file("rt.zip"));
  ASSERT_EQ(o.stage, Stage::Accepted) << o.text;
  EXPECT_EQ(o.entries, entries);
}

TEST(ZipWriter, WritesTheFixedEntryLayout) {
  TempDir dir;
  const std::string b = write_archive(dir.file("l.zip"), {{"x", "xx"}, {"y", noise(70000)}});
  const Layout l = layout_of(b);
  ASSERT_EQ(l.local.size(), 2u);
  // The first local header is at byte 0, as the reader refuses bytes before the first entry.
  EXPECT_EQ(l.local[0], 0u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t lh = l.local[i], ch = l.central[i];
    EXPECT_EQ(get32(b, lh), 0x04034b50u);
    EXPECT_EQ(get16(b, lh + 4), 20);     // version needed
    EXPECT_EQ(get16(b, lh + 6), 0);      // no descriptor, no UTF-8 for ASCII names
    EXPECT_EQ(get16(b, lh + 8), 8);      // DEFLATE
    EXPECT_EQ(get16(b, lh + 10), 0);     // 00:00:00
    EXPECT_EQ(get16(b, lh + 12), 0x21);  // 1980-01-01
    EXPECT_EQ(get16(b, lh + 28), 0);     // no extra field
    // The 12 bytes start at 14 in a local header but at 16 in a central one, which has the extra
    // field for the version that made it.
    EXPECT_EQ(b.substr(lh + 14, 12), b.substr(ch + 16, 12));  // CRC and sizes patched in
    EXPECT_EQ(get16(b, ch + 4), 0x0314);                      // made by Unix
    EXPECT_EQ(get16(b, ch + 6), 20);
    EXPECT_EQ(get16(b, ch + 30), 0);  // extra
    EXPECT_EQ(get16(b, ch + 32), 0);  // comment
    // A regular file readable by all and writable by its owner, with no MS-DOS attribute bits.
    EXPECT_EQ(get32(b, ch + 38), 0100644u << 16);
  }
  EXPECT_EQ(get32(b, l.central[1] + 24), 70000u);
  EXPECT_EQ(get16(b, l.end + 20), 0);  // no archive comment
  EXPECT_EQ(l.end + 22, b.size());
}

TEST(ZipWriter, RefusesMisuse) {
  TempDir dir;
  int fd = ::open(dir.file("d.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  zip::Writer w(fd);

  auto orphan = w.write("no entry yet");
  // Data without an open entry has nowhere to go and must be refused, not dropped.
  ASSERT_FALSE(orphan.has_value());

  ASSERT_TRUE(w.start_entry("a").has_value());
  ASSERT_TRUE(w.write("first").has_value());
  auto dup = w.start_entry("a");
  ASSERT_FALSE(dup.has_value());
  // The error is a ZipError and not an IoError, so a caller can tell misuse from a failing file.
  ASSERT_TRUE(std::holds_alternative<zip::ZipError>(dup.error()));
  EXPECT_EQ(zip::display(dup.error()), "Duplicate filename");

  // The name length is a 16-bit field, so 70000 bytes could not be recorded: it would wrap to
  // 4464.
  auto long_name = w.start_entry(std::string(70000, 'n'));
  ASSERT_FALSE(long_name.has_value());
  EXPECT_TRUE(std::holds_alternative<zip::ZipError>(long_name.error()));

  // A refused name leaves the archive usable.
  ASSERT_TRUE(w.start_entry("b").has_value());
  ASSERT_TRUE(w.write("second").has_value());
  ASSERT_TRUE(w.finish().has_value());
  // finish succeeds once; a second call must report an error.
  EXPECT_FALSE(w.finish().has_value());

  const Outcome o = probe_file(dir.file("d.zip"));
  ASSERT_EQ(o.stage, Stage::Accepted) << o.text;
  // The two refused names leave no entry behind, and the data already written for "a" is kept.
  const std::vector<std::pair<std::string, std::string>> want = {{"a", "first"}, {"b", "second"}};
  EXPECT_EQ(o.entries, want);
}

TEST(ZipWriter, ReportsAFailingFileAsAnIoErrorFromThenOn) {
  zip::Writer w(::open("/dev/null", O_RDONLY | O_CLOEXEC));  // every write fails with EBADF
  // Succeeds although the file cannot be written: the failure shows only with the large write
  // below, once data has to leave the buffer.
  ASSERT_TRUE(w.start_entry("a").has_value());
  auto r = w.write(noise(300000));  // more than one buffer
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, EBADF);
  // The first failure sticks, and both later calls report the same code. The list is evaluated
  // from left to right, so finish runs after start_entry has already been refused.
  for (auto f : {w.start_entry("b"), w.finish()}) {
    ASSERT_FALSE(f.has_value());
    ASSERT_TRUE(std::holds_alternative<support::IoError>(f.error()));
    EXPECT_EQ(std::get<support::IoError>(f.error()).os_code, EBADF);
  }
}

// Standard tools must see exactly what the writer meant.
TEST(ZipWriter, OutputIsReadByStandardTools) {
  if (!have("unzip") || !have("zipinfo") || !have("python3"))
    GTEST_SKIP() << "unzip, zipinfo or python3 missing";
  TempDir dir;
  const std::string path = dir.file("std.zip");
  const std::string big = noise(150000, 7);
  write_archive(path, {{"manifest.json", "{}"}, {"lib/x.so", big}, {"e", ""}, {"ü.txt", "u"}});

  auto [test_rc, test_out] = shell("unzip -t '" + path + "' 2>&1");
  EXPECT_EQ(test_rc, 0) << test_out;
  EXPECT_NE(test_out.find("No errors detected"), std::string::npos) << test_out;

  auto [info_rc, info_out] = shell("zipinfo '" + path + "' 2>&1");
  EXPECT_EQ(info_rc, 0) << info_out;
  std::size_t rows = 0;
  std::istringstream lines(info_out);
  for (std::string line; std::getline(lines, line);) {
    // Only the rows of entries made on Unix hold this word, so the heading and the totals are
    // passed over.
    if (line.find(" unx ") == std::string::npos) continue;
    ++rows;
    // rfind with position 0 matches only at the start of the line, so this compares the mode
    // column alone.
    EXPECT_EQ(line.rfind("-rw-r--r--", 0), 0u) << line;
    // "defN" is zipinfo's word for DEFLATE at the normal level, followed by the fixed date and
    // time.
    EXPECT_NE(line.find(" defN 80-Jan-01 00:00 "), std::string::npos) << line;
  }
  EXPECT_EQ(rows, 4u) << info_out;

  const std::string script =
      "import sys, zipfile, zlib\n"
      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
      "    assert z.testzip() is None\n"
      "    for i in z.infolist():\n"
      "        d = z.read(i)\n"
      "        print(i.filename, len(d), zlib.crc32(d), i.date_time == (1980, 1, 1, 0, 0, 0),\n"
      "              i.create_system, oct(i.external_attr >> 16), i.compress_type, i.flag_bits)\n";
  test::write_file(dir.file("check.py"), script);
  // The encoding is set because the script prints the name with the ü: under another locale those
  // bytes would differ from the expected text, or the print would fail.
  auto [py_rc, py_out] =
      shell("PYTHONIOENCODING=utf-8 python3 '" + dir.file("check.py") + "' '" + path + "' 2>&1");
  EXPECT_EQ(py_rc, 0) << py_out;
  // The columns are name, length, CRC-32, whether the date is the fixed one, host system, mode,
  // method and flags. Host 3 is Unix, and 2048 is 0x0800, the UTF-8 flag, which only the last name
  // needs.
  const std::string want = "manifest.json 2 " + std::to_string(crc_of("{}")) +
                           " True 3 0o100644 8 0\n"
                           "lib/x.so 150000 " +
                           std::to_string(crc_of(big)) +
                           " True 3 0o100644 8 0\n"
                           "e 0 0 True 3 0o100644 8 0\n"
                           "ü.txt 1 " +
                           std::to_string(crc_of("u")) + " True 3 0o100644 8 2048\n";
  EXPECT_EQ(py_out, want);
}

// Archives from standard writers, stored, deflated and with data descriptors, all pass.
TEST(ZipReader, AcceptsArchivesOfStandardWriters) {
  TempDir dir;
  const std::string small = "small text, small text, small text\n";
  // One half does not compress and the other is a long run, so the compressed entry contains both
  // kinds of data.
  const std::string big = noise(100000, 3) + std::string(100000, 'z');
  fs::create_directory(dir.path / "sub");
  test::write_file(dir.file("a.txt"), small);
  test::write_file(dir.file("sub/b.bin"), big);
  // With "-" the archive goes to standard output. A pipe cannot be rewound to fill in the local
  // headers, so zipfile then writes data descriptors; force_zip64 makes their sizes 8 bytes wide.
  const std::string py =
      "import sys, zipfile\n"
      "out = sys.stdout.buffer if sys.argv[1] == '-' else sys.argv[1]\n"
      "method = zipfile.ZIP_STORED if sys.argv[2] == 'stored' else zipfile.ZIP_DEFLATED\n"
      "zip64 = sys.argv[3:] == ['zip64']\n"
      "with zipfile.ZipFile(out, 'w', method) as z:\n"
      "    for name in ['a.txt', 'sub/b.bin']:\n"
      "        with open(name, 'rb') as f, z.open(name, 'w', force_zip64=zip64) as w:\n"
      "            w.write(f.read())\n";
  test::write_file(dir.file("mk.py"), py);

  struct Case {
    const char* label;
    const char* tool;
    std::string command;  // run in the directory, writes out.zip
    std::map<std::string, std::string> want;
  };
  const std::map<std::string, std::string> both = {{"a.txt", small}, {"sub/b.bin", big}};
  // The pipes through cat matter: they stop the tool from seeking back, and that is what brings
  // out descriptors. An archive made from standard input holds a single entry called "-".
  const std::vector<Case> cases = {
      {"python deflated", "python3", "python3 mk.py out.zip deflated", both},
      {"python stored", "python3", "python3 mk.py out.zip stored", both},
      {"python to a pipe (descriptors)", "python3", "python3 mk.py - deflated | cat > out.zip",
       both},
      {"zip", "zip", "zip -q -X -r out.zip a.txt sub", both},
      {"zip -fd (descriptors)", "zip", "zip -q -X -fd -r out.zip a.txt sub", both},
      {"zip to a pipe (descriptors)", "zip", "zip -q -X -r - a.txt sub | cat > out.zip", both},
      {"python, ZIP64", "python3", "python3 mk.py out.zip deflated zip64", both},
      {"python, ZIP64 to a pipe (8-byte descriptors)", "python3",
       "python3 mk.py - deflated zip64 | cat > out.zip", both},
      {"zip of stdin (ZIP64 end record and fields)",
       "zip",
       "zip -q -X out.zip - < sub/b.bin",
       {{"-", big}}},
      {"zip of stdin to a pipe (ZIP64 fields, 8-byte descriptor)",
       "zip",
       "zip -q -X - - < sub/b.bin | cat > out.zip",
       {{"-", big}}},
      {"zip of stdin to a pipe",
       "zip",
       "zip -q -X -fz- - - < sub/b.bin | cat > out.zip",
       {{"-", big}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A missing tool skips only its own cases.
    if (!have(c.tool)) continue;
    // zip adds to an archive that already exists, so the file of the previous case has to go
    // first.
    fs::remove(dir.path / "out.zip");
    auto [rc, out] = shell("cd '" + dir.path.string() + "' && " + c.command);
    ASSERT_EQ(rc, 0) << out;
    const Outcome o = probe_file(dir.file("out.zip"));
    ASSERT_EQ(o.stage, Stage::Accepted) << o.text;
    std::map<std::string, std::string> got;
    // zip -r also stores "sub/" as an entry. Such names are left out because want lists files
    // only.
    for (const auto& [name, data] : o.entries)
      if (name.empty() || name.back() != '/') got[name] = data;
    EXPECT_EQ(got, c.want);
  }
}

TEST(ZipReader, DecodesNamesByTheUtf8Flag) {
  struct Case {
    std::string raw;
    std::uint16_t flags;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"plain.txt", 0, "plain.txt"},
      {"plain.txt", 0x0800, "plain.txt"},
      {"\xC3\xBC.txt", 0x0800, "\xC3\xBC.txt"},  // UTF-8 ü
      {"dir/", 0, "dir/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A directory entry holds nothing, stored.
    const bool is_dir = c.name.back() == '/';
    test::write_file(dir.file("n.zip"),
                     build({raw(c.raw, is_dir ? "" : "x", is_dir ? 0 : 8, c.flags)}).bytes);
    auto archive = zip::Archive::open(dir.file("n.zip"));
    ASSERT_TRUE(archive.has_value()) << zip::display(archive.error());
    auto h = archive->entry_header(0);
    ASSERT_TRUE(h.has_value()) << h.error().text;
    EXPECT_EQ(h->name, c.name);
    // raw_name keeps the bytes as stored, while name is the decoded form that lookups use.
    EXPECT_EQ(h->raw_name, c.raw);
    EXPECT_EQ(h->is_dir(), c.name.back() == '/');
    EXPECT_TRUE(archive->open_by_name(c.name).has_value());
    if (c.raw != c.name) {
      auto by_raw = archive->open_by_name(c.raw);
      ASSERT_FALSE(by_raw.has_value());
      EXPECT_EQ(by_raw.error().text, "specified file not found in archive");
    }
  }
}

// What other writers put in the fields that extractors act on, where it is inert.
TEST(ZipReader, AcceptsInertValuesOfOtherWriters) {
  // Copies a plain entry and lets the function change only the field the case is about, so a
  // refusal can have no other cause.
  auto with = [](const std::function<void(Raw&)>& f) {
    Raw r = raw("t", "some text");
    f(r);
    return r;
  };
  Raw empty_dir = raw("d/", "");  // a DEFLATE stream of nothing, as Python writes it
  // A group-writable directory, unlike build's default of 040755, has to pass as well.
  empty_dir.attrs = (040775u << 16) | 0x10;
  const std::vector<std::pair<const char*, std::vector<Raw>>> cases = {
      {"directory entry holding an empty deflate stream", {empty_dir, raw("d/f", "x")}},
      {"extended timestamps, local and central", {with([](Raw& r) {
         // After the id and length come a flag byte and 4 bytes for each time. Flags 3 announce
         // two times, so the local field has 1 + 2 * 4 = 9 bytes.
         r.local_extra = le16(0x5455) + le16(9) + std::string("\x03\1\2\3\4\5\6\7\x08", 9);
         // The central copy repeats the local flags but carries at most the modification time, so
         // it is 1 + 4 = 5 bytes long even with flags 3.
         r.extra = le16(0x5455) + le16(5) + std::string("\x03\1\2\3\4", 5);
       })}},
      {"MS-DOS host, no attributes", {with([](Raw& r) {
         // The high byte of made_by is the host system, 0 for MS-DOS. Without a Unix host,
         // attributes of 0 are fine; with one, a missing mode is refused.
         r.made_by = 0x0014;
         r.attrs = 0;
       })}},
      {"archive bit and a private mode", {with([](Raw& r) { r.attrs = (0100600u << 16) | 0x20; })}},
      {"mode without a type", {with([](Raw& r) { r.attrs = 0640u << 16; })}},
      {"text bit in the internal attributes", {with([](Raw& r) { r.internal = 1; })}},
      {"UTF-8 entry comment without the flag",
       {with([](Raw& r) { r.comment = "caf\xC3\xA9 \xF0\x9F\x98\x80"; })}},
  };
  for (const auto& [label, entries] : cases) {
    const Outcome o = probe(build(entries).bytes);
    EXPECT_EQ(stage_name(o.stage), stage_name(Stage::Accepted)) << label << ": " << o.text;
  }
  // An archive comment in any bytes: no reader decodes it on the way to the files.
  for (const std::string note : {"built by ci", "caf\x82 \xFF"}) {
    Built commented = build(kTwo);
    // The length at offset 20 of the end record must equal the bytes appended after it, or the end
    // record is no longer found at the end of the file.
    set16(commented.bytes, commented.layout.end + 20, static_cast<std::uint16_t>(note.size()));
    commented.bytes += note;
    const Outcome o = probe(commented.bytes);
    EXPECT_EQ(stage_name(o.stage), stage_name(Stage::Accepted)) << note << ": " << o.text;
  }
}

TEST(ZipReader, EntryReaderOutlivesItsArchive) {
  TempDir dir;
  test::write_file(dir.file("o.zip"), build(kTwo).bytes);
  std::optional<zip::EntryReader> reader;
  {
    auto archive = zip::Archive::open(dir.file("o.zip"));
    ASSERT_TRUE(archive.has_value());
    auto r = archive->open_by_name("b/c.bin");
    ASSERT_TRUE(r.has_value());
    // The archive is destroyed at the end of this scope, so the reader has to hold what it needs
    // for the reads below.
    reader.emplace(std::move(*r));
  }
  std::string data;
  std::vector<char> buf(1000);  // smaller than the entry: several reads
  for (;;) {
    auto n = reader->read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value()) << n.error().display();
    if (*n == 0) break;
    data.append(buf.data(), *n);
  }
  EXPECT_EQ(data, kTwo[1].plain);
}

// Extractors that trust the declared size would write a prefix or zeros: data that runs
// past or stops short of it is a fault of the archive, told when the data ends.
TEST(ZipReader, RefusesDataThatDiffersFromTheDeclaredSize) {
  const std::string plain(200000, 'q');
  TempDir dir;
  for (const std::uint32_t declared : {10u, 199999u, 200001u, 0u}) {
    SCOPED_TRACE(declared);
    for (const std::uint16_t method : {0, 8}) {
      // A stored payload is cut from plain, and a cut to 200001 bytes would still give 200000. The
      // case of too little data is therefore left to DEFLATE.
      if (method == 0 && declared > plain.size()) continue;
      Raw r = understated("u", plain, declared);
      r.method = method;
      if (method == 0) r.payload = plain.substr(0, declared);  // stored sizes must agree
      test::write_file(dir.file("u.zip"), build({r}).bytes);
      auto archive = zip::Archive::open(dir.file("u.zip"));
      ASSERT_TRUE(archive.has_value()) << zip::display(archive.error());
      auto reader = archive->open_by_name("u");
      ASSERT_TRUE(reader.has_value());
      std::vector<char> buf(65536);
      std::uint64_t total = 0;
      // Declared outside the loop so that the last result is still there after it: the loop ends
      // on a read of 0 or on an error, and the checks need to tell which.
      std::expected<std::size_t, support::IoError> n;
      while ((n = reader->read(buf.data(), buf.size())) && *n > 0) total += *n;
      if (method == 0) {
        // Stored data is the declared bytes; only the checksum tells it from the original.
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().display(), "Invalid checksum");
        continue;
      }
      ASSERT_FALSE(n.has_value()) << total;
      EXPECT_EQ(n.error().display(),
                "invalid Zip archive: entry data differs from its declared size");
      // The reader also marks the failure as one of the archive itself, apart from the text of the
      // error.
      EXPECT_TRUE(reader->archive_fault());
      // Every byte was handed out first, for the caller's budget to see.
      EXPECT_EQ(total, plain.size());
    }
  }
}

// ---------------------------------------------------------------------------------------
// Hostile archives: each must be refused at the stated step with the stated text.

struct Hostile {
  const char* label;
  // Called when the case has its turn, so the archives are made one after another and need not all
  // be held with the table.
  std::function<std::string()> make;
  Stage stage;
  std::string text;
};

// Builds the entries and lets the patch change the bytes. The offsets are those of the unpatched
// archive, so a patch that adds bytes has to use the offsets behind them first.
std::string patched(std::vector<Raw> entries,
                    const std::function<void(std::string&, const Layout&)>& patch) {
  Built b = build(entries);
  patch(b.bytes, b.layout);
  return b.bytes;
}

TEST(ZipReader, RefusesHostileArchives) {
  using P = std::function<void(std::string&, const Layout&)>;
  // The patch is captured by copy because the returned function runs long after this helper has
  // returned.
  auto two = [](P p) { return [p] { return patched(kTwo, p); }; };
  // The two entries with every size and offset in ZIP64 fields and a ZIP64 end record.
  auto wide64 = [](P p) {
    return [p] {
      std::vector<Raw> wide = kTwo;
      for (Raw& r : wide) r.wide = true;
      Built b = build(wide, "", true);
      p(b.bytes, b.layout);
      return b.bytes;
    };
  };
  auto one = [](Raw r) { return [r] { return build({r}).bytes; }; };
  const Raw text = raw("t", "some text some text");
  // The change is applied while the table is being made; the case keeps a copy of the finished
  // entry.
  auto with = [&](const std::function<void(Raw&)>& f) {
    Raw r = text;
    f(r);
    return one(r);
  };
  // An entry with a data descriptor, patched afterwards.
  auto described = [&](P p) {
    return [p, text] {
      Raw r = text;
      // Computed once the rest of the entry is set, so the descriptor itself agrees. What the
      // patch changes afterwards is then the only fault.
      r.descriptor = descriptor(r, true);
      return patched({r}, p);
    };
  };
  // The two beginnings tell a malformed archive from one that uses a feature the reader does not
  // take.
  const std::string kInvalid = "invalid Zip archive: ";
  const std::string kUnsupported = "unsupported Zip archive: ";

  const std::vector<Hostile> cases = {
      // Finding the end record.
      {"empty file", [] { return std::string(); }, Stage::Open,
       kInvalid + "Could not find central directory end"},
      {"garbage", [] { return noise(5000); }, Stage::Open,
       kInvalid + "Could not find central directory end"},
      {"appended byte", [] { return build(kTwo).bytes + "!"; }, Stage::Open,
       kInvalid + "Could not find central directory end"},
      {"comment length past the end",
       two([](std::string& b, const Layout& l) { set16(b, l.end + 20, 1); }), Stage::Open,
       kInvalid + "Could not find central directory end"},
      {"second end record in the comment", two([](std::string& b, const Layout& l) {
         // Copied before the patch, so the copy keeps a comment length of 0. The first record then
         // declares 22 bytes of comment, exactly the copy. Both records end at the end of the
         // file, and nothing tells which one is meant.
         const std::string fake = b.substr(l.end);
         set16(b, l.end + 20, 22);
         b += fake;
       }),
       Stage::Open, kInvalid + "more than one central directory end"},
      // End record contents.
      // ZIP64 records and markers.
      {"ZIP64 locator pointing nowhere", two([](std::string& b, const Layout& l) {
         // The signature before the end record is enough to be taken for a locator. Its offset of
         // 0 leads to the first local header, not to a record just before the locator.
         b.insert(l.end, le32(0x07064b50) + std::string(16, '\0'));
       }),
       Stage::Open, kInvalid + "ZIP64 end record out of place"},
      {"entry count 0xFFFF without ZIP64 records is taken as it is",
       two([](std::string& b, const Layout& l) {
         // The counts for this disk and for the whole archive are both changed, so they still
         // agree with each other.
         set16(b, l.end + 8, 0xFFFF);
         set16(b, l.end + 10, 0xFFFF);
       }),
       Stage::Open, kInvalid + "central directory holds fewer entries than declared"},
      {"directory offset marker without ZIP64 records",
       two([](std::string& b, const Layout& l) { set32(b, l.end + 16, 0xFFFFFFFF); }), Stage::Open,
       kInvalid + "central directory out of range"},
      {"size marker in a central header without a ZIP64 field",
       two([](std::string& b, const Layout& l) { set32(b, l.central[1] + 24, 0xFFFFFFFF); }),
       Stage::Open, kInvalid + "missing ZIP64 extra field"},
      {"size marker in a local header without a ZIP64 field",
       two([](std::string& b, const Layout& l) { set32(b, l.local[1] + 22, 0xFFFFFFFF); }),
       Stage::Header, kInvalid + "missing ZIP64 extra field"},
      {"ZIP64 end record disagreeing with the end record",
       wide64([](std::string& b, const Layout& l) { set16(b, l.end + 10, 1); }), Stage::Open,
       kInvalid + "end record differs from the ZIP64 end record"},
      {"ZIP64 end record of another size",
       wide64([](std::string& b, const Layout& l) { set64(b, l.zip64_end + 4, 52); }), Stage::Open,
       kInvalid + "ZIP64 end record has the wrong size"},
      {"ZIP64 end record on a second disk",
       wide64([](std::string& b, const Layout& l) { set32(b, l.zip64_end + 16, 1); }), Stage::Open,
       kUnsupported + "multi-disk archives are not supported"},
      {"ZIP64 end record with a bad signature",
       wide64([](std::string& b, const Layout& l) { b[l.zip64_end] = 'Q'; }), Stage::Open,
       kInvalid + "bad ZIP64 end record signature"},
      {"ZIP64 directory size past the end records", wide64([](std::string& b, const Layout& l) {
         // The size at offset 40 grows by one byte, so the directory would reach into the ZIP64
         // end record behind it.
         set64(b, l.zip64_end + 40, get32(b, l.zip64_end + 40) + 1);
       }),
       Stage::Open, kInvalid + "central directory out of range"},
      {"central ZIP64 field longer than its markers", wide64([](std::string& b, const Layout& l) {
         // The first entry's offset becomes plain (0): its 24-byte field now holds one value
         // too many.
         set32(b, l.central[0] + 42, 0);
       }),
       Stage::Open, kInvalid + "malformed ZIP64 extra field"},
      {"two ZIP64 fields",
       [] {
         Raw r = raw("t", "x");
         r.wide = true;
         // wide has already written a field with id 1; this one is empty but repeats the id, which
         // is enough for a refusal.
         r.extra = le16(1) + le16(0);
         return build({r}).bytes;
       },
       Stage::Open, kInvalid + "more than one ZIP64 extra field"},
      {"local ZIP64 size differing from the central one",
       wide64([](std::string& b, const Layout& l) {
         // The 30 fixed bytes, 7 of name and 4 of id and length lead to the first value of the
         // field, the uncompressed size.
         set64(b, l.local[1] + 30 + 7 + 4, 1);  // "b/c.bin", then the field's header
       }),
       Stage::Header,
       kInvalid + "local header disagrees with the central directory on the uncompressed size"},
      {"local ZIP64 field contradicting the plain local size", with([](Raw& r) {
         // The header says 19 without a marker and the ZIP64 field says 20, so two readers could
         // believe different sizes.
         r.local_extra = le16(1) + le16(16) + le64(r.plain.size() + 1) + le64(0);
       }),
       Stage::Header, kInvalid + "local header differs from its ZIP64 extra field"},
      {"local ZIP64 field of one value",
       with([](Raw& r) { r.local_extra = le16(1) + le16(8) + le64(r.plain.size()); }),
       Stage::Header, kInvalid + "malformed ZIP64 extra field"},
      // Directory entries hold nothing.
      {"directory entry with data", one(raw("d/", "payload")), Stage::Header,
       kInvalid + "directory entry d/ holds data"},
      {"directory entry with a deflate stream of data past the small bound",
       one(raw("d/", std::string(100000, '\0'))), Stage::Header,
       kInvalid + "directory entry d/ holds data"},
      {"second disk", two([](std::string& b, const Layout& l) { set16(b, l.end + 4, 1); }),
       Stage::Open, kUnsupported + "multi-disk archives are not supported"},
      {"directory offset out of range",
       two([](std::string& b, const Layout& l) { set32(b, l.end + 16, 0x7FFFFFF0); }), Stage::Open,
       kInvalid + "central directory out of range"},
      {"directory size out of range",
       two([](std::string& b, const Layout& l) { set32(b, l.end + 12, get32(b, l.end + 12) + 1); }),
       Stage::Open, kInvalid + "central directory out of range"},
      {"prepended bytes", [] { return "MZ" + build(kTwo).bytes; }, Stage::Open,
       kInvalid + "bytes between the central directory and its end"},
      // Entry counts.
      {"absurd entry count", two([](std::string& b, const Layout& l) {
         // Sixty thousand entries are declared and two are there: the count must be held against
         // the bytes of the directory.
         set16(b, l.end + 8, 60000);
         set16(b, l.end + 10, 60000);
       }),
       Stage::Open, kInvalid + "central directory holds fewer entries than declared"},
      {"one entry too many declared", two([](std::string& b, const Layout& l) {
         set16(b, l.end + 8, 3);
         set16(b, l.end + 10, 3);
       }),
       Stage::Open, kInvalid + "central directory holds fewer entries than declared"},
      {"one entry too few declared", two([](std::string& b, const Layout& l) {
         // The walk ends after the first header and leaves the bytes of the second unclaimed.
         set16(b, l.end + 8, 1);
         set16(b, l.end + 10, 1);
       }),
       Stage::Open, kInvalid + "central directory holds more bytes than its entries"},
      {"bad central signature", two([](std::string& b, const Layout& l) { b[l.central[1]] = 'X'; }),
       Stage::Open, kInvalid + "bad central directory header signature"},
      {"central name past the directory",
       two([](std::string& b, const Layout& l) { set16(b, l.central[1] + 28, 500); }), Stage::Open,
       kInvalid + "central directory header out of range"},
      {"malformed central extra field",
       with([](Raw& r) { r.extra = std::string("\x55\x54\x09", 3); }), Stage::Open,
       kInvalid + "malformed extra field"},
      // Whole-file layout.
      {"bytes before the first entry",
       [] {
         // Here the offsets count the prefix and all records agree; the first entry simply starts
         // at byte 2. In the case of prepended bytes above, the offsets are two too small instead.
         Built b = build(kTwo, "MZ");
         return b.bytes;
       },
       Stage::Open, kInvalid + "bytes before the first entry"},
      {"bytes before an empty directory", [] { return build({}, "junk").bytes; }, Stage::Open,
       kInvalid + "bytes before the central directory"},
      {"overlapping entries",
       two([](std::string& b, const Layout& l) { set32(b, l.central[1] + 42, 0); }), Stage::Open,
       kInvalid + "entries overlap"},
      {"entry into the central directory", two([](std::string& b, const Layout& l) {
         // The compressed size at offset 20 of the last entry grows by one, so its data would run
         // into the directory.
         set32(b, l.central[1] + 20, get32(b, l.central[1] + 20) + 1);
       }),
       Stage::Open, kInvalid + "entry overlaps the central directory"},
      {"gap between entries", two([](std::string& b, const Layout& l) {
         // The first entry is declared one byte shorter, which leaves a byte before the second
         // local header that belongs to nothing.
         set32(b, l.central[0] + 20, get32(b, l.central[0] + 20) - 1);
       }),
       Stage::Open, kInvalid + "bytes between entries"},
      {"local header offset out of range",
       two([](std::string& b, const Layout& l) { set32(b, l.central[1] + 42, l.cd - 10); }),
       Stage::Open, kInvalid + "local file header out of range"},
      {"bad local signature", two([](std::string& b, const Layout& l) { b[l.local[1] + 3] = 9; }),
       Stage::Open, kInvalid + "bad local file header signature"},
      {"descriptor flag without descriptor", two([](std::string& b, const Layout& l) {
         // The flag is set in both headers, at offset 6 in the local and 8 in the central one, so
         // they agree. What remains wrong is that no descriptor lies between the data and the
         // directory.
         set16(b, l.local[1] + 6, 8);
         set16(b, l.central[1] + 8, 8);
       }),
       Stage::Open, kInvalid + "missing data descriptor"},
      // Local header against the central record.
      {"local name differs", two([](std::string& b, const Layout& l) { b[l.local[1] + 30] = 'B'; }),
       Stage::Header, kInvalid + "local header disagrees with the central directory on the name"},
      {"local method differs",
       two([](std::string& b, const Layout& l) { set16(b, l.local[0] + 8, 0); }), Stage::Header,
       kInvalid + "local header disagrees with the central directory on the method"},
      {"local flags differ",
       two([](std::string& b, const Layout& l) { set16(b, l.local[0] + 6, 0x800); }), Stage::Header,
       kInvalid + "local header disagrees with the central directory on the flags"},
      {"local CRC differs", two([](std::string& b, const Layout& l) { b[l.local[1] + 14] ^= 1; }),
       Stage::Header, kInvalid + "local header disagrees with the central directory on the CRC-32"},
      {"local compressed size differs",
       two([](std::string& b, const Layout& l) { b[l.local[1] + 18] ^= 1; }), Stage::Header,
       kInvalid + "local header disagrees with the central directory on the compressed size"},
      {"local size differs", two([](std::string& b, const Layout& l) { b[l.local[1] + 22] ^= 1; }),
       Stage::Header,
       kInvalid + "local header disagrees with the central directory on the uncompressed size"},
      {"encrypted", with([](Raw& r) { r.flags = 1; }), Stage::Header,
       kUnsupported + "encrypted entries are not supported"},
      {"strong encryption", with([](Raw& r) { r.flags = 0x40; }), Stage::Header,
       kUnsupported + "encrypted entries are not supported"},
      {"method 12", with([](Raw& r) { r.method = 12; }), Stage::Header,
       kUnsupported + "compression method 12 is not supported"},
      {"stored sizes differ", with([](Raw& r) {
         // A stored entry must have equal sizes; here 19 bytes are declared to be 3.
         r.method = 0;
         r.size = 3;
       }),
       Stage::Header, kInvalid + "stored entry sizes differ"},
      {"malformed local extra field",
       with([](Raw& r) { r.local_extra = std::string("\x01\x00\x08\x00", 4); }), Stage::Header,
       kInvalid + "malformed extra field"},
      // Data descriptors.
      {"described entry, local CRC differs",
       described([](std::string& b, const Layout& l) { set32(b, l.local[0] + 14, 0x1234); }),
       Stage::Header, kInvalid + "local header disagrees with the central directory on the CRC-32"},
      {"described entry, local size differs",
       described([](std::string& b, const Layout& l) { set32(b, l.local[0] + 22, 5); }),
       Stage::Header,
       kInvalid + "local header disagrees with the central directory on the uncompressed size"},
      {"descriptor disagrees", with([](Raw& r) {
         // Only the descriptor gets the wrong CRC. Both it and the headers are otherwise as usual,
         // so the comparison of the two is what refuses the entry.
         Raw wrong = r;
         wrong.crc = 1234;
         r.descriptor = descriptor(wrong, true);
       }),
       Stage::Header, kInvalid + "data descriptor differs from the central directory"},
      {"descriptor with a bad signature", with([](Raw& r) {
         // A full descriptor with one byte changed keeps its length, so the signature is at fault
         // and not the size.
         r.descriptor = descriptor(r, true);
         (*r.descriptor)[0] = 'Q';
       }),
       Stage::Header, kInvalid + "bad data descriptor signature"},
      {"descriptor of a wrong length",
       with([](Raw& r) { r.descriptor = descriptor(r, true) + std::string(4, '\0'); }),
       Stage::Header, kInvalid + "data descriptor has the wrong size"},
      // Entry data.
      {"bad CRC", with([](Raw& r) { r.crc = 77; }), Stage::Read, "Invalid checksum"},
      {"bad CRC, stored", with([](Raw& r) {
         r.method = 0;
         r.crc = 77;
       }),
       Stage::Read, "Invalid checksum"},
      {"corrupt deflate stream", with([](Raw& r) { r.payload = std::string(20, '\xFF'); }),
       Stage::Read, "corrupt deflate stream"},
      {"deflate stream cut short", with([](Raw& r) {
         // The noise does not compress, so the stream is longer than 4000 bytes and the cut
         // removes its end. The declared compressed size is that of the cut payload, so the
         // headers still agree.
         r.plain = noise(5000);
         r.payload = deflate_raw(r.plain).substr(0, 4000);
       }),
       Stage::Read, "corrupt deflate stream"},
      {"bytes after the deflate stream",
       with([](Raw& r) { r.payload = deflate_raw(r.plain) + "tail"; }), Stage::Read,
       "corrupt deflate stream"},
      // Fields other readers act on. The comment: most readers take the last end record.
      {"end record in the comment", two([](std::string& b, const Layout& l) {
         // The record inside the comment stops one byte before the end of the file, because of the
         // last "x". It is therefore no second end record by position, and the signature alone has
         // to refuse it.
         const std::string hidden = "xx" + le32(0x06054b50) + std::string(18, '\0') + "x";
         set16(b, l.end + 20, static_cast<std::uint16_t>(hidden.size()));
         b += hidden;
       }),
       Stage::Open, kInvalid + "archive comment holds a ZIP record signature"},
      {"local header in the comment", two([](std::string& b, const Layout& l) {
         // Six bytes of comment: a local header signature of four and two more.
         set16(b, l.end + 20, 6);
         b += std::string("PK\x03\x04", 4) + "!!";
       }),
       Stage::Open, kInvalid + "archive comment holds a ZIP record signature"},
      {"Unicode path field",
       with([](Raw& r) { r.extra = le16(0x7075) + le16(6) + std::string("\x01\0\0\0\0b", 6); }),
       Stage::Open, kInvalid + "entry t has an extra field of id 0x7075"},
      {"owner field in the local header", with([](Raw& r) {
         // The 11 bytes are a version, then a length of 4 and the user id, then a length of 4 and
         // the group id: 1 + 5 + 5.
         r.local_extra = le16(0x7875) + le16(11) + std::string("\x01\x04\0\0\0\0\x04\0\0\0\0", 11);
       }),
       Stage::Header, kInvalid + "entry t has an extra field of id 0x7875"},
      {"local timestamp shorter than its flags", with([](Raw& r) {
         // Flags 3 promise two times, 9 bytes in a local header, but only one follows.
         r.local_extra = le16(0x5455) + le16(5) + std::string("\x03\0\0\0\0", 5);
       }),
       Stage::Header, kInvalid + "entry t has a malformed extended timestamp"},
      {"central timestamp longer than its flags", with([](Raw& r) {
         // Flags 1 promise one time, 5 bytes, and the field carries two.
         r.extra = le16(0x5455) + le16(9) + std::string("\x01\0\0\0\0\0\0\0\0", 9);
       }),
       Stage::Open, kInvalid + "entry t has a malformed extended timestamp"},
      {"local timestamp before 1970", with([](Raw& r) {
         // The time is a signed 32-bit number, so four bytes of 0xFF are -1, one second before
         // 1970.
         r.local_extra = le16(0x5455) + le16(5) + std::string("\x01\xFF\xFF\xFF\xFF", 5);
       }),
       Stage::Header, kInvalid + "entry t has an extended timestamp before 1970"},
      {"central timestamp before 1970", with([](Raw& r) {
         // In little-endian order these bytes are 0x80000000, the lowest signed value. Flags 7
         // with a single time are a proper form in the central header, so only the date is at
         // fault.
         r.extra = le16(0x5455) + le16(5) + std::string("\x07\x00\x00\x00\x80", 5);
       }),
       Stage::Open, kInvalid + "entry t has an extended timestamp before 1970"},
      {"host NTFS", with([](Raw& r) { r.made_by = 0x0A14; }), Stage::Header,
       kInvalid + "entry t has host system 10"},
      {"directory made by MS-DOS", one([] {
         // The lambda is called on the spot because `one` takes a finished entry. The attributes
         // are what MS-DOS would write for a directory, which leaves the host system as the fault.
         Raw d = raw("d/", "", 0);
         d.made_by = 0x0014;
         d.attrs = 0x10;
         return d;
       }()),
       Stage::Header, kInvalid + "entry d/ has host system 0 on a directory"},
      {"no mode from Unix", with([](Raw& r) { r.attrs = 0; }), Stage::Header,
       kInvalid + "entry t has Unix mode 00"},
      {"directory its owner cannot write", one([] {
         Raw d = raw("d/", "", 0);
         // The owner may read and enter the directory but not write to it, so files could not be
         // created in it after extraction.
         d.attrs = (040500u << 16) | 0x10;
         return d;
       }()),
       Stage::Header, kInvalid + "entry d/ has Unix mode 040500"},
      {"version needed 6.3", with([](Raw& r) { r.needed = 63; }), Stage::Header,
       kInvalid + "entry t has version needed to extract 63"},
      {"patched data flag", with([](Raw& r) { r.flags = 0x20; }), Stage::Header,
       kInvalid + "entry t has flag bit 5 (patched data) set"},
      {"symbolic link", with([](Raw& r) { r.attrs = 0120777u << 16; }), Stage::Header,
       kInvalid + "entry t has Unix mode 0120777"},
      {"set-uid", with([](Raw& r) { r.attrs = 0104644u << 16; }), Stage::Header,
       kInvalid + "entry t has Unix mode 0104644"},
      {"executable file", with([](Raw& r) { r.attrs = 0100755u << 16; }), Stage::Header,
       kInvalid + "entry t has Unix mode 0100755"},
      {"writable by all", with([](Raw& r) { r.attrs = 0100666u << 16; }), Stage::Header,
       kInvalid + "entry t has Unix mode 0100666"},
      {"unreadable by its owner", with([](Raw& r) { r.attrs = 0100244u << 16; }), Stage::Header,
       kInvalid + "entry t has Unix mode 0100244"},
      {"device", with([](Raw& r) { r.attrs = 0060644u << 16; }), Stage::Header,
       kInvalid + "entry t has Unix mode 060644"},
      {"directory type on a file", with([](Raw& r) { r.attrs = 0040755u << 16; }), Stage::Header,
       kInvalid + "entry t has Unix mode 040755"},
      {"file type on a directory", one([] {
         Raw d = raw("d/", "", 0);
         d.attrs = 0100644u << 16;
         return d;
       }()),
       Stage::Header, kInvalid + "entry d/ has Unix mode 0100644"},
      {"internal attribute bit 2", with([](Raw& r) { r.internal = 4; }), Stage::Header,
       kInvalid + "entry t has internal attributes 0x0004"},
      {"MS-DOS read-only", with([](Raw& r) { r.attrs = 0x01; }), Stage::Header,
       kInvalid + "entry t has MS-DOS attributes 0x01"},
      {"MS-DOS directory bit on a file", with([](Raw& r) { r.attrs = 0x10; }), Stage::Header,
       kInvalid + "entry t has MS-DOS attributes 0x10"},
      {"code page name", one(raw("\x81.txt", "x")), Stage::Header,
       kInvalid + "entry \xC3\xBC.txt has a non-ASCII name without the UTF-8 flag"},
      {"overlong UTF-8", one(raw("\xC0\xAF.txt", "x", 8, 0x800)), Stage::Header,
       kInvalid + "entry \uFFFD\uFFFD.txt has a name that is not valid UTF-8"},
      {"surrogate in UTF-8", one(raw("\xED\xA0\x80.txt", "x", 8, 0x800)), Stage::Header,
       kInvalid + "entry \uFFFD\uFFFD\uFFFD.txt has a name that is not valid UTF-8"},
      {"UTF-8 name made by MS-DOS", one([] {
         Raw r = raw("\xC3\xBC.txt", "x", 8, 0x800);
         r.made_by = 0x0014;
         // Attributes of 0 are accepted from an MS-DOS host, so the name is the only thing left to
         // refuse.
         r.attrs = 0;
         return r;
       }()),
       Stage::Header, kInvalid + "entry \xC3\xBC.txt has a non-ASCII name made by MS-DOS"},
      // Java's ZipFile fails on the first entry comment that is not UTF-8, flag or not.
      {"code page comment", with([](Raw& r) { r.comment = "caf\x82"; }), Stage::Header,
       kInvalid + "entry t has a comment that is not valid UTF-8"},
      {"surrogate in a comment", with([](Raw& r) { r.comment = "\xED\xA0\x80"; }), Stage::Header,
       kInvalid + "entry t has a comment that is not valid UTF-8"},
      {"directory comment past U+10FFFF", one([] {
         Raw d = raw("d/", "", 0);
         // The four bytes decode to U+110000, one past the last code point: 4 * 0x40000 + 0x10 *
         // 0x1000.
         d.comment = "\xF4\x90\x80\x80";
         return d;
       }()),
       Stage::Header, kInvalid + "entry d/ has a comment that is not valid UTF-8"},
      {"stored data with a descriptor", with([](Raw& r) {
         // The method is set before the descriptor is made, so its compressed size is that of the
         // stored bytes and the descriptor agrees with the headers.
         r.method = 0;
         r.descriptor = descriptor(r, true);
       }),
       Stage::Header, kInvalid + "entry t has stored data with a data descriptor"},
      {"empty stored entry with a descriptor without signature", one([] {
         Raw e = raw("e", "", 0);
         // Without a signature and with no data, the descriptor is 12 zero bytes, as the CRC of
         // nothing is 0 too.
         e.descriptor = descriptor(e, false);
         return e;
       }()),
       Stage::Header, kInvalid + "entry e has stored data with a data descriptor"},
      {"empty stored entry with a descriptor, as zip to a pipe writes an empty file", one([] {
         Raw e = raw("e", "", 0);
         e.descriptor = descriptor(e, true);
         return e;
       }()),
       Stage::Header, kInvalid + "entry e has stored data with a data descriptor"},
      {"declared size too small", one(understated("t", "some text some text", 4)), Stage::Read,
       "invalid Zip archive: entry data differs from its declared size"},
      {"declared size too large", one(understated("t", "some text some text", 400)), Stage::Read,
       "invalid Zip archive: entry data differs from its declared size"},
  };
  for (const Hostile& c : cases) {
    const Outcome o = probe(c.make());
    // Both checks go on after a failure, so one broken case does not hide the rest of the table.
    EXPECT_EQ(stage_name(o.stage), stage_name(c.stage)) << c.label << ": " << o.text;
    EXPECT_EQ(o.text, c.text) << c.label;
  }
}

// Past the first entry that makes more files than asked for, entries are counted and
// still checked, but not held; directory entries never count as files.
TEST(ZipReader, HoldsEntriesOnlyUpToTheFileLimit) {
  TempDir dir;
  // Directory entries stored empty, as standard writers make them.
  pkgfx::write_zip_python(dir.file("h.zip"), {{"d/", "", false},
                                              {"a", "1"},
                                              {"e/", "", false},
                                              {"b", "2"},
                                              {"c", "3"},
                                              {"f/", "", false},
                                              {"g", "4"}});
  const std::string bytes = test::read_file(dir.file("h.zip"));
  auto all = zip::Archive::open(dir.file("h.zip"));
  ASSERT_TRUE(all.has_value()) << zip::display(all.error());
  EXPECT_EQ(all->size(), 7u);
  EXPECT_EQ(all->file_count(), 4u);

  // The limit of 2 lets "a" and "b" in and keeps "c" as the first file beyond it. With "d/" and
  // "e/" that makes five entries held, while "f/" and "g" are only counted and checked.
  auto cut = zip::Archive::open(dir.file("h.zip"), 2);
  ASSERT_TRUE(cut.has_value()) << zip::display(cut.error());
  EXPECT_EQ(cut->size(), 5u);  // up to "c", the third file
  EXPECT_EQ(cut->file_count(), 4u);
  auto c = cut->entry_header(4);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_EQ(c->name, "c");
  EXPECT_EQ(c->raw_name, "c");
  // Index 5 would be "f/", which was not held. It must give an error and not some other entry.
  EXPECT_FALSE(cut->entry_header(5).has_value());
  EXPECT_FALSE(cut->open_by_name("g").has_value());
  auto d = cut->entry_header(0);
  ASSERT_TRUE(d.has_value()) << d.error().text;
  EXPECT_TRUE(d->is_dir());
  EXPECT_TRUE(cut->open_by_name("e/").has_value());

  // A damaged record after the cut still refuses the archive.
  std::string damaged = bytes;
  // The last central signature belongs to "g", which lies past the cut, so the damage is in a
  // record that is not held.
  const auto last = damaged.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(last, std::string::npos);
  damaged[last + 3] = '\x09';
  test::write_file(dir.file("damaged.zip"), damaged);
  auto refused = zip::Archive::open(dir.file("damaged.zip"), 2);
  ASSERT_FALSE(refused.has_value());
  // The text must be the same as without a limit: the cut changes what is kept, not what is
  // checked.
  EXPECT_EQ(zip::display(refused.error()),
            zip::display(zip::Archive::open(dir.file("damaged.zip")).error()));
}

// A central directory of up to 1 MiB is kept as it was read: names come from it, and a
// name rewritten in the file afterwards is not seen. A larger one is read again from the
// file, where the rewrite is noticed. Either way names and lookups agree.
TEST(ZipReader, NamesComeFromAHeldDirectoryOrFromTheFile) {
  TempDir dir;
  // A central record is 46 bytes plus the name, so the directory takes 600 * 86 = 51,600 or 600 *
  // 2046 = 1,227,600 bytes. The limit of 1 MiB, 1,048,576 bytes, lies between them.
  for (const std::size_t name_len : {40u, 2000u}) {  // 600 entries: 30 KB or 1.2 MB
    SCOPED_TRACE(name_len);
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t i = 0; i < 600; ++i) {
      std::string name = std::to_string(i) + "-";
      // The padding brings each name to the same length; the number in front keeps them distinct.
      name.resize(name_len, 'n');
      entries.emplace_back(name, std::to_string(i * 7));
    }
    const std::string bytes = write_archive(dir.file("a.zip"), entries);
    auto a = zip::Archive::open(dir.file("a.zip"));
    ASSERT_TRUE(a.has_value()) << zip::display(a.error());
    // The first, a middle and the last entry, so a wrong step through the records shows up.
    for (std::size_t i : {0u, 299u, 599u}) {
      auto name = a->entry_name(i);
      ASSERT_TRUE(name.has_value()) << name.error().text;
      EXPECT_EQ(*name, entries[i].first);
      auto r = a->open_by_name(entries[i].first);
      ASSERT_TRUE(r.has_value()) << r.error().text;
      char buf[16];
      auto n = r->read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(buf, *n), entries[i].second);
    }
    // The first entry's name, changed in its central record under the open archive.
    const std::size_t cd = get32(bytes, bytes.size() - 22 + 16);
    const int fd = ::open(dir.file("a.zip").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name begins 46 bytes into the record, so the leading "0" becomes "X". The length stays
    // the same, and no field tells of the change.
    ASSERT_EQ(::pwrite(fd, "X", 1, static_cast<off_t>(cd + 46)), 1);
    ::close(fd);
    auto name = a->entry_name(0);
    if (name_len == 40) {
      ASSERT_TRUE(name.has_value()) << name.error().text;
      EXPECT_EQ(*name, entries[0].first);
    } else {
      // The archive must report the change and not return the new name, since its checks at
      // opening were made on the old one.
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error().text, "file changed while being read");
    }
  }
}

TEST(ZipReader, AcceptsDataDescriptorsThatAgree) {
  struct Case {
    const char* label;
    bool sig;
    bool wide = false;
    bool empty = false;
  };
  for (const Case& c : {Case{"with signature", true}, Case{"without signature", false},
                        Case{"empty", true, false, true}, Case{"8-byte sizes", true, true},
                        Case{"8-byte sizes without signature", false, true}}) {
    Raw r = raw("d", c.empty ? "" : noise(70000));
    // A ZIP64 extra field in the local header widens the descriptor's sizes.
    if (c.wide) r.local_extra = le16(1) + le16(16) + std::string(16, '\0');
    // The local sizes and the ZIP64 values are zero for such an entry, so the real ones are in the
    // descriptor and the central record only.
    r.descriptor = descriptor(r, c.sig, c.wide);
    // Another entry follows, so the descriptor has to end exactly where the next local header
    // begins. A wrong width would show as a gap or an overlap.
    const Outcome o = probe(build({r, kTwo[0]}).bytes);
    ASSERT_EQ(o.stage, Stage::Accepted) << c.label << ": " << o.text;
    EXPECT_EQ(o.entries.at(0).second, r.plain) << c.label;
  }
}

// ZIP64 end records, extra fields and markers are read as every standard reader reads them.
TEST(ZipReader, ReadsZip64Records) {
  std::vector<Raw> wide = kTwo;
  for (Raw& r : wide) r.wide = true;
  // Entries with ZIP64 fields have to be read under a plain end record too, as the two uses of
  // ZIP64 do not depend on each other.
  for (bool end64 : {false, true}) {
    const Outcome o = probe(build(wide, "", end64).bytes);
    ASSERT_EQ(o.stage, Stage::Accepted) << o.text;
    ASSERT_EQ(o.entries.size(), 2u);
    EXPECT_EQ(o.entries[1].second, kTwo[1].plain);
  }
  // An end record that repeats the ZIP64 values instead of holding markers.
  Built b = build(kTwo, "", true);
  // Both counts, then the directory size at 12 and its offset at 16, are copied from the ZIP64
  // record, so the two records say the same.
  set16(b.bytes, b.layout.end + 8, 2);
  set16(b.bytes, b.layout.end + 10, 2);
  set32(b.bytes, b.layout.end + 12, get32(b.bytes, b.layout.zip64_end + 40));
  set32(b.bytes, b.layout.end + 16, get32(b.bytes, b.layout.zip64_end + 48));
  EXPECT_EQ(probe(b.bytes).stage, Stage::Accepted);

  // Declared sizes past 32 bits reach the caller whole.
  TempDir dir;
  Raw huge = raw("h", "");
  huge.wide = true;
  Built hb = build({huge}, "", true);
  // The 46 fixed bytes, 1 of name and 4 of id and length lead to the uncompressed size in the
  // central ZIP64 field.
  const std::size_t field = hb.layout.central[0] + 46 + 1 + 4;
  set64(hb.bytes, field, std::uint64_t{1} << 40);
  // The local field gets the same value, or the header would be refused for disagreeing. Only the
  // header is read below, since there is no data of that size.
  set64(hb.bytes, hb.layout.local[0] + 30 + 1 + 4, std::uint64_t{1} << 40);
  test::write_file(dir.file("h.zip"), hb.bytes);
  auto archive = zip::Archive::open(dir.file("h.zip"));
  ASSERT_TRUE(archive.has_value()) << zip::display(archive.error());
  auto h = archive->entry_header(0);
  ASSERT_TRUE(h.has_value()) << h.error().text;
  EXPECT_EQ(h->size, std::uint64_t{1} << 40);
}

// Standard writers list the entries in file order, but nothing requires it: another order
// is read through a sort of the entries' places, data descriptors of files and of
// directories included.
TEST(ZipReader, ReadsACentralDirectoryOutOfFileOrder) {
  Raw described = raw("a", noise(3000));
  described.descriptor = descriptor(described, true);
  Raw dir = raw("d/", "", 8);  // a DEFLATE stream of nothing: stored, it could not have one
  dir.descriptor = descriptor(dir, true);
  const Built in_order = build({described, dir, raw("b", "bbb"), raw("c", "")});
  const Outcome want = probe(in_order.bytes);
  ASSERT_EQ(want.stage, Stage::Accepted) << want.text;

  // The same records, last entry first: every offset stays as it was.
  const Layout& l = in_order.layout;
  std::string records;
  // The index is unsigned, so it is tested before the decrement: the body sees 3, 2, 1, 0 and the
  // loop ends without wrapping into the body.
  for (std::size_t i = l.central.size(); i-- > 0;) {
    // A record runs up to the next one, and the last runs up to the end record.
    const std::size_t next = i + 1 < l.central.size() ? l.central[i + 1] : l.end;
    records += in_order.bytes.substr(l.central[i], next - l.central[i]);
  }
  std::string reversed = in_order.bytes;
  // The records are the same bytes in another order, so the directory keeps its length and the end
  // record stays valid.
  reversed.replace(l.cd, records.size(), records);
  const Outcome o = probe(reversed);
  ASSERT_EQ(o.stage, Stage::Accepted) << o.text;
  auto entries = want.entries;
  // Entries are reported in directory order, so the same contents are expected back to front.
  std::reverse(entries.begin(), entries.end());
  EXPECT_EQ(o.entries, entries);
}

// Sorting the entries' places takes memory per entry, so out of file order an archive is
// refused past 65,535 entries; in file order any number is read.
TEST(ZipReader, RefusesAHugeCentralDirectoryOutOfFileOrder) {
  TempDir dir;
  auto open = [&](std::size_t n, bool swap_first_two) {
    std::vector<Raw> entries;
    for (std::size_t i = 0; i < n; ++i) {
      char name[24];
      // Five hexadecimal digits for each index up to 65535, which is "0ffff". Names of equal
      // length make the records equally long, which the swap below needs.
      std::snprintf(name, sizeof name, "%05zx", i);
      entries.push_back(raw(name, "", 0));
    }
    // The ZIP64 end record is needed because 65,536 does not fit in a 16-bit count.
    Built b = build(entries, "", true);
    if (swap_first_two) {
      // Two records of the same length trade places.
      const std::size_t len = b.layout.central[1] - b.layout.central[0];
      const std::string first = b.bytes.substr(b.layout.central[0], len);
      // The first record is saved beforehand, as this line overwrites it. Both have the same
      // length, so no offset moves.
      b.bytes.replace(b.layout.central[0], len, b.bytes.substr(b.layout.central[1], len));
      b.bytes.replace(b.layout.central[1], len, first);
    }
    test::write_file(dir.file("n.zip"), b.bytes);
    return zip::Archive::open(dir.file("n.zip"));
  };
  // Exactly at the bound and out of order, which must still be sorted and read.
  auto at_bound = open(65535, true);
  ASSERT_TRUE(at_bound.has_value()) << zip::display(at_bound.error());
  EXPECT_EQ(at_bound->size(), 65535u);
  // One entry more, in file order, needs no sort and has to pass.
  auto in_order = open(65536, false);
  ASSERT_TRUE(in_order.has_value()) << zip::display(in_order.error());
  EXPECT_EQ(in_order->file_count(), 65536u);
  // The same count with two records swapped: the order alone makes the difference.
  auto refused = open(65536, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(zip::display(refused.error()),
            "invalid Zip archive: central directory out of file order");
}

TEST(ZipReader, AcceptsAnEmptyArchive) {
  // Nothing but the 22 bytes of the end record, with counts, size and offset all zero.
  const Outcome o = probe(build({}).bytes);
  EXPECT_EQ(o.stage, Stage::Accepted) << o.text;
  EXPECT_TRUE(o.entries.empty());
}

// Cutting a valid archive anywhere must fail cleanly when it is opened.
TEST(ZipReader, RefusesEveryTruncation) {
  TempDir dir;
  const std::string good = write_archive(dir.file("g.zip"), {{"a", "aaaa"}, {"b", noise(500)}});
  // Starts with the empty file and stops one byte short of the whole, so the intact archive is not
  // among the cases.
  for (std::size_t n = 0; n < good.size(); ++n) {
    const Outcome o = probe(good.substr(0, n));
    // Each cut takes bytes from the end record or removes it, so the refusal must come at opening,
    // before an entry can be used.
    EXPECT_EQ(o.stage, Stage::Open) << "cut at " << n << ": " << o.text;
  }
}

// A single changed byte anywhere either fails cleanly or leaves the contents as they were:
// no corruption can make the reader show different data.
TEST(ZipReader, SingleByteChangesNeverAlterWhatIsRead) {
  Raw desc = raw("d", "described entry");
  desc.descriptor = descriptor(desc, true);
  // Between them the two archives hold deflated, stored and described entries, so the flips reach
  // each kind of record.
  const std::vector<std::string> bases = {
      build(kTwo).bytes,
      build({raw("s", "stored data", 0), desc}).bytes,
  };
  for (const std::string& base : bases) {
    const Outcome good = probe(base);
    ASSERT_EQ(good.stage, Stage::Accepted) << good.text;
    for (std::size_t at = 0; at < base.size(); ++at) {
      // The masks flip the lowest bit, the highest bit and all bits of the byte, which gives
      // small, large and sign-changing differences in a field.
      for (unsigned char mask : {0x01, 0x80, 0xFF}) {
        std::string b = base;
        b[at] = static_cast<char>(b[at] ^ mask);
        const Outcome o = probe(b);
        // Acceptance is allowed, as when the change falls on a field that does not bear on the
        // contents. Names, order and data must then equal those of the unchanged archive.
        if (o.stage == Stage::Accepted) {
          EXPECT_EQ(o.entries, good.entries) << "byte " << at << " ^ " << int(mask);
        }
      }
    }
  }
}

}  // namespace
