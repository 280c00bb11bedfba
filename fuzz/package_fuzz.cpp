// libFuzzer target for the verifier with a verdict: the bytes describe a package (files,
// manifest, signature rows, and for every entry how the archive stores it, faults included)
// and the target writes the archive itself, signs it with a fixed key, and checks what
// unpack_to_dir and verify_package make of it, each on one and on two workers. A package
// the description holds no fault in must be accepted and unpacked to exactly its files; one
// with any fault must be refused; the verdict and message must not depend on the workers;
// verify_package must leave nothing in its temporary directory, and reports the files.
//
// The description is read front to back, one byte per choice; missing bytes read as 0, and
// 0 is always the plain choice, so an empty input is a good package of no artifacts:
//   nfiles manifest archive order sig1 sig2 ndirs
//   knobs(manifest.json) knobs(signature.json)
//   per file: name content [content bytes] knobs
//   per dir:  kind knobs
// where knobs are five bytes: storage, extras, attributes, flags, lie (see Knobs).
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dvp/format.hpp"
#include "dvp/hash.hpp"
#include "dvp/sign.hpp"
#include "dvp/trust.hpp"
#include "dvp/unpack.hpp"
#include "support/io.hpp"

namespace {

// Reads the description; past its end every choice is 0.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string bytes(std::size_t k) {
    k = std::min(k, n);
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "package_fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------------------------------
// What one entry is and how it is stored.

// Per-entry container choices, one byte each; 0 is the plain choice everywhere.
struct Knobs {
  // bits 0-1 method: deflate level 6, stored, deflate level 0, deflate level 9
  // bits 2-3 descriptor: none, with signature (local fields zero), without signature
  //          (local fields zero), with signature (local fields filled)
  // bit 4 local ZIP64 extra, bit 5 its header fields hold the marker
  // bit 6 central ZIP64 marks both sizes, bit 7 it marks the offset
  std::uint8_t storage = 0;
  // bit 0 local timestamp, bit 1 central timestamp, bit 2 central timestamp in the short
  // form (without bit 1: a local modification time before 1970), bit 3 malformed timestamp, bit 4
  // unknown extra id, bit 5 truncated extra, bit 6 two ZIP64 extras, bit 7 empty central ZIP64
  // extra when nothing is marked
  std::uint8_t extras = 0;
  // bits 0-2 host and mode (kFileModes / kDirModes), bits 3-5 MS-DOS attributes,
  // bit 6 entry comment (with bit 7 too, in a code page: not UTF-8), bit 7 UTF-8 flag on
  // an ASCII name
  std::uint8_t attrs = 0;
  std::uint8_t flags = 0;  // kFlag* below, modulo 16
  std::uint8_t lie = 0;    // kLie* below, modulo 24
};

enum FlagChoice : unsigned {
  kFlagNone,
  kFlagEncrypted,
  kFlagPatched,
  kFlagStrong,
  kFlagMasked,
  kFlagHarmless,  // bits 1 and 2: deflate options
  kFlagLocalDiffers,
  kFlagNeededCentral,
  kFlagNeededLocal,
  kFlagNeeded45,
  kFlagNeeded0,
  kFlagMadeByVersion,
};

enum LieChoice : unsigned {
  kLieNone,
  kLieCrc,            // everywhere
  kLieLocalCrc,       // in the local header only
  kLieSizeUp,         // uncompressed size, everywhere
  kLieSizeDown,       // uncompressed size, everywhere
  kLieCompressed,     // compressed size in the central directory
  kLieLocalName,      // local name differs
  kLieLocalMethod,    // local method differs
  kLieMethod,         // method 12 everywhere
  kLieTrailing,       // a byte after the data, counted in the compressed size
  kLieDescriptorCrc,  // data descriptor's CRC differs
  kLieJunkAfter,      // a byte after the entry
  kLieFlagNoDesc,     // descriptor flag without a descriptor
  kLieDescNoFlag,     // descriptor without the flag
  kLieMarkerNoExtra,  // central size holds the marker, no value for it
  kLieLocalWide,      // local ZIP64 extra differs from the header
  kLieCount,
};

struct Mode {
  std::uint8_t host;
  std::uint32_t mode;
  bool ok;
};
constexpr std::array<Mode, 8> kFileModes{{{3, 0100644, true},
                                          {3, 0100600, true},
                                          {0, 0, true},
                                          {3, 0644, true},
                                          {3, 0100755, false},
                                          {3, 0120777, false},
                                          {3, 0, false},
                                          {10, 0100644, false}}};
// An MS-DOS directory is refused whatever its mode.
constexpr std::array<Mode, 8> kDirModes{{{3, 040755, true},
                                         {3, 040700, true},
                                         {0, 0, false},
                                         {3, 0755, true},
                                         {3, 040500, false},
                                         {3, 0100644, false},
                                         {3, 040777, false},
                                         {10, 040755, false}}};
// MS-DOS attributes; the directory bit is a fault on files only.
constexpr std::array<std::uint32_t, 8> kDosAttrs{0, 0x20, 0x10, 0x01, 0x02, 0, 0, 0};

struct Entry {
  std::string name;  // as stored in the central directory
  bool dir = false;
  std::string data;  // uncompressed
  Knobs k;
};

// A file name from the table, and whether the reader must refuse it.
struct Name {
  std::string_view bytes;
  bool utf8;  // flag bit 11
  bool ok;
};
constexpr std::array<Name, 22> kNames{{
    {"a", false, true},
    {"b.txt", false, true},
    {"lib/x.so", false, true},
    {"lib/y.so", false, true},
    {"d e/.h", false, true},
    {"\xc3\xa9/\xc3\xbc.txt", true, true},
    {"z/z/z/z", false, true},
    {"lib", false, true},  // a file where others need a directory
    {"x-y_z.bin", false, true},
    {"a.b/c", false, true},
    {"../e", false, false},
    {"/abs", false, false},
    {"a//b", false, false},
    {"a\\b", false, false},
    {"C:x", false, false},
    {" a", false, false},
    {"a\x01"
     "b",
     false, false},
    {"e\xcc\x81", true, false},  // not NFC
    {"\xff\xfe", true, false},   // not UTF-8
    {"\xc3\xa9-noflag", false, false},
    {"manifest.json", false, false},
    {"./a", false, false},
}};
constexpr std::size_t kGoodNames = 10;

constexpr std::array<std::string_view, 8> kManifests{
    R"({"name": "app"})",
    R"({"name": "app", "version": "1.0", "entry": "lib/x.so"})",
    R"({"name": "m", "version": "2", "dvp": {"format": 1, "min_framework": "3.1"}})",
    R"({"name": "应用", "entry": ["a", "b.txt"]})",
    R"({"name": "p", "entry": {"linux": "./lib/x.so", "windows": "./x.dll"}})",
    R"({"version": "1"})",
    R"(not json)",
    R"({"name": "f", "dvp": {"format": 2}})",
};
constexpr std::size_t kGoodManifests = 5;

// ---------------------------------------------------------------------------------------
// Writing the archive.

void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

std::string deflate_raw(std::string_view in, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::uint32_t crc_of(std::string_view s) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

constexpr std::uint32_t kMarker = 0xFFFFFFFF;

// The records of one entry, made ready before offsets are known.
struct Built {
  std::string local;         // header, name, extra, data, descriptor, junk
  std::string central_head;  // the central record up to its offset field (excluded)
  std::string central_tail;  // name, extra, comment
  bool offset_wide = false;
  std::size_t offset_at = 0;  // of the offset's wide value in central_tail
  std::uint64_t offset = 0;
};

// Builds an entry's records, and notes in `faults` every rule of the reader it breaks.
Built build_entry(const Entry& e, std::vector<std::string>& faults) {
  const Knobs& k = e.k;
  auto fault = [&](std::string_view what) {
    faults.push_back(std::string(what) + " in " + e.name);
  };
  const unsigned lie = k.lie % 24 < kLieCount ? k.lie % 24 : kLieNone;
  const unsigned flag_choice = k.flags % 16;
  Built b;

  // Method and data.
  const unsigned method_choice = k.storage & 3;
  const bool stored = method_choice == 1;
  std::uint16_t method = stored ? 0 : 8;
  std::string comp = stored ? e.data
                            : deflate_raw(e.data, method_choice == 2   ? 0
                                                  : method_choice == 3 ? 9
                                                                       : 6);
  const std::uint32_t crc = crc_of(e.data);
  std::uint32_t crc_decl = crc;
  std::uint64_t size_decl = e.data.size();
  if (lie == kLieCrc && !e.dir) {
    crc_decl = crc ^ 1;
    fault("a CRC-32 lie");
  }
  if (lie == kLieSizeUp) {
    size_decl += 1;
    fault("a size lie");
  }
  if (lie == kLieSizeDown) {
    size_decl = size_decl == 0 ? 2 : size_decl - 1;
    fault("a size lie");
  }
  if (lie == kLieTrailing) {
    comp.push_back('T');
    fault("a byte after the data");
  }
  if (lie == kLieMethod) {
    method = 12;
    fault("method 12");
  }
  std::uint64_t csize_decl = comp.size();

  // Descriptor.
  const unsigned desc = (k.storage >> 2) & 3;
  bool has_desc = desc != 0;
  const bool desc_sig = desc == 1 || desc == 3;
  const bool local_zero = desc == 1 || desc == 2;
  const bool local_wide = (k.storage & 0x10) != 0 || lie == kLieLocalWide;
  // A marker would let the wide value stand alone: the lie needs the header's own value.
  const bool local_marker = (k.storage & 0x20) != 0 && local_wide && lie != kLieLocalWide;
  if (has_desc && stored) fault("stored data with a data descriptor");
  bool desc_flag = has_desc;
  bool write_desc = has_desc;
  if (lie == kLieFlagNoDesc) {
    desc_flag = true;
    write_desc = false;
    fault("a descriptor flag without a descriptor");
  }
  if (lie == kLieDescNoFlag) {
    desc_flag = false;
    write_desc = true;
    fault("a descriptor without its flag");
  }

  // Flags and versions.
  std::uint16_t flags = 0;
  if (desc_flag) flags |= 1u << 3;
  const bool ascii = std::all_of(e.name.begin(), e.name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool utf8 = !ascii;
  if (!e.dir) {
    for (const Name& n : kNames)
      if (n.bytes == e.name) utf8 = n.utf8;
  }
  if (k.attrs & 0x80) utf8 = utf8 || ascii;
  if (utf8) flags |= 1u << 11;
  std::uint16_t needed = 20;
  std::uint16_t local_needed = 20;
  std::uint16_t made_by_version = 20;
  std::uint16_t local_flags_xor = 0;
  switch (flag_choice) {
    case kFlagEncrypted:
      flags |= 1u << 0;
      fault("the encrypted flag");
      break;
    case kFlagPatched:
      flags |= 1u << 5;
      fault("flag bit 5");
      break;
    case kFlagStrong:
      flags |= 1u << 6;
      fault("flag bit 6");
      break;
    case kFlagMasked:
      flags |= 1u << 13;
      fault("flag bit 13");
      break;
    case kFlagHarmless:
      flags |= 0x0006;
      break;
    case kFlagLocalDiffers:
      local_flags_xor = 0x0002;
      fault("local flags that differ");
      break;
    case kFlagNeededCentral:
      needed = 46;
      fault("version needed 46");
      break;
    case kFlagNeededLocal:
      local_needed = 63;
      fault("local version needed 63");
      break;
    case kFlagNeeded45:
      needed = local_needed = 45;
      break;
    case kFlagNeeded0:
      needed = local_needed = 0;
      break;
    case kFlagMadeByVersion:
      made_by_version = 63;
      needed = local_needed = 10;
      break;
    default:
      break;
  }

  // Attributes.
  const Mode& m = (e.dir ? kDirModes : kFileModes)[k.attrs & 7];
  if (!m.ok) fault("a refused host or mode");
  if (m.host == 0 && !ascii) fault("a non-ASCII name made by MS-DOS");
  const std::uint32_t dos = kDosAttrs[(k.attrs >> 3) & 7];
  if ((dos & ~(0x20u | (e.dir ? 0x10u : 0u))) != 0) fault("refused MS-DOS attributes");
  const std::uint32_t external = (m.mode << 16) | dos;
  const std::uint16_t made_by = static_cast<std::uint16_t>((m.host << 8) | made_by_version);

  // Local extra field.
  std::string local_extra;
  if (k.extras & 0x01) {
    put16(local_extra, 0x5455);
    put16(local_extra, 9);
    local_extra.push_back(3);
    const bool before_1970 = (k.extras & 0x06) == 0x04;
    if (before_1970) fault("a timestamp before 1970");
    put32(local_extra, before_1970 ? 0xF0000000 : 0x5F000000);
    put32(local_extra, 0x5F000001);
  }
  std::uint32_t local_crc = local_zero ? 0 : crc_decl;
  std::uint64_t local_size = local_zero ? 0 : size_decl;
  std::uint64_t local_csize = local_zero ? 0 : csize_decl;
  if (lie == kLieLocalCrc) {
    local_crc = crc_decl ^ 0x10;
    fault("a local CRC-32 lie");
  }
  std::uint32_t local_size32 = static_cast<std::uint32_t>(local_size);
  std::uint32_t local_csize32 = static_cast<std::uint32_t>(local_csize);
  if (local_wide) {
    put16(local_extra, 0x0001);
    put16(local_extra, 16);
    std::uint64_t wide_size = local_size;
    if (lie == kLieLocalWide) {
      wide_size += 1;
      fault("a local ZIP64 extra that differs");
    }
    put64(local_extra, wide_size);
    put64(local_extra, local_csize);
    if (local_marker) local_size32 = local_csize32 = kMarker;
  }
  if ((k.extras & 0x08) && (k.extras & 0x01)) {
    // Malformed in the local header: flags say two times, length holds one.
    put16(local_extra, 0x5455);
    put16(local_extra, 5);
    local_extra.push_back(3);
    put32(local_extra, 0);
  }

  // Central extra field.
  std::string central_extra;
  const bool mark_sizes = (k.storage & 0x40) != 0;
  const bool mark_offset = (k.storage & 0x80) != 0;
  std::uint32_t central_size32 = static_cast<std::uint32_t>(size_decl);
  std::uint32_t central_csize32 = static_cast<std::uint32_t>(csize_decl);
  if (lie == kLieCompressed) {
    central_csize32 += 1;
    fault("a compressed size lie");
  }
  if (mark_sizes || mark_offset) {
    put16(central_extra, 0x0001);
    put16(central_extra, (mark_sizes ? 16 : 0) + (mark_offset ? 8 : 0));
    if (mark_sizes) {
      put64(central_extra, size_decl);
      put64(central_extra, central_csize32);
      central_size32 = central_csize32 = kMarker;
    }
    if (mark_offset) {
      b.offset_at = e.name.size() + central_extra.size();
      put64(central_extra, 0);  // the offset, once it is known
    }
    b.offset_wide = mark_offset;
  } else if (k.extras & 0x80) {
    put16(central_extra, 0x0001);
    put16(central_extra, 0);
  }
  std::uint16_t disk = 0;
  if (lie == kLieMarkerNoExtra) {
    if (mark_sizes)
      disk = 0xFFFF;
    else
      central_size32 = kMarker;
    fault("a marker without its value");
  }
  if (k.extras & 0x02) {
    put16(central_extra, 0x5455);
    if (k.extras & 0x04) {
      put16(central_extra, 5);
      central_extra.push_back(7);  // all three times, the modification time alone kept
    } else {
      put16(central_extra, 5);
      central_extra.push_back(1);
    }
    put32(central_extra, 0x5F000000);
  }
  if (k.extras & 0x08) {
    if (!(k.extras & 0x01)) {
      put16(central_extra, 0x5455);
      put16(central_extra, 2);
      central_extra.push_back(1);
      central_extra.push_back(0);
    }
    fault("a malformed timestamp");
  }
  if (k.extras & 0x10) {
    put16(central_extra, 0x7875);
    put16(central_extra, 3);
    central_extra.append("\x01\x00\x00", 3);
    fault("an unknown extra field");
  }
  if (k.extras & 0x40) {
    put16(central_extra, 0x0001);
    put16(central_extra, 0);
    put16(central_extra, 0x0001);
    put16(central_extra, 0);
    fault("two ZIP64 extra fields");
  }
  if (k.extras & 0x20) {
    central_extra.append("\x55\x54\x09", 3);
    fault("a truncated extra field");
  }

  // Local header.
  std::string local_name = e.name;
  if (lie == kLieLocalName) {
    local_name.push_back('Q');
    fault("a local name that differs");
  }
  std::uint16_t local_method = method;
  if (lie == kLieLocalMethod) {
    local_method = method == 8 ? 0 : 8;
    fault("a local method that differs");
  }
  std::string& l = b.local;
  put32(l, 0x04034b50);
  put16(l, local_needed);
  put16(l, flags ^ local_flags_xor);
  put16(l, local_method);
  put16(l, 0);
  put16(l, 0x21);
  put32(l, local_crc);
  put32(l, local_csize32);
  put32(l, local_size32);
  put16(l, static_cast<std::uint32_t>(local_name.size()));
  put16(l, static_cast<std::uint32_t>(local_extra.size()));
  l += local_name;
  l += local_extra;
  l += comp;
  if (write_desc) {
    if (desc_sig || !has_desc) put32(l, 0x08074b50);
    std::uint32_t desc_crc = crc_decl;
    if (lie == kLieDescriptorCrc && has_desc) {
      desc_crc ^= 0x100;
      fault("a descriptor CRC-32 that differs");
    }
    put32(l, desc_crc);
    if (local_wide) {
      put64(l, csize_decl);
      put64(l, size_decl);
    } else {
      put32(l, static_cast<std::uint32_t>(csize_decl));
      put32(l, static_cast<std::uint32_t>(size_decl));
    }
  }
  if (lie == kLieJunkAfter) {
    l.push_back('J');
    fault("a byte after the entry");
  }

  // Central record, up to its offset field.
  std::string& c = b.central_head;
  put32(c, 0x02014b50);
  put16(c, made_by);
  put16(c, needed);
  put16(c, flags);
  put16(c, method);
  put16(c, 0);
  put16(c, 0x21);
  put32(c, crc_decl);
  put32(c, central_csize32);
  put32(c, central_size32);
  const bool code_page_comment = (k.attrs & 0xC0) == 0xC0;
  if (code_page_comment) fault("a comment that is not UTF-8");
  const std::string comment = code_page_comment ? "caf\x82" : (k.attrs & 0x40) ? "note" : "";
  put16(c, static_cast<std::uint32_t>(e.name.size()));
  put16(c, static_cast<std::uint32_t>(central_extra.size()));
  put16(c, static_cast<std::uint32_t>(comment.size()));
  put16(c, disk);
  put16(c, 0);  // internal attributes
  put32(c, external);
  b.central_tail = e.name + central_extra + comment;
  return b;
}

// ---------------------------------------------------------------------------------------
// The run's fixed state.

std::array<std::uint8_t, 32> seed_from(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

struct State {
  dvp::SigningKey key;    // trusted: seed bytes 0..31, as the other targets
  dvp::SigningKey other;  // not trusted
  dvp::TrustStore store;
  std::string base;
  std::string tmp;  // the temporary directory, which must stay empty
  std::string package;
  std::string out;

  State() {
    auto k = dvp::signing_key_from_seed(seed_from(0));
    auto o = dvp::signing_key_from_seed(seed_from(1));
    if (!k || !o) fail("no key");
    key = *k;
    other = *o;
    (void)store.add(key.public_key, "fuzz");
    const char* t = std::getenv("TMPDIR");
    base = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/package_fuzz_XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) fail("mkdtemp");
    tmp = base + "/tmp";
    package = base + "/p.dvp";
    out = base + "/out";
    std::filesystem::create_directory(tmp);
  }
  ~State() { support::remove_all_quiet(base); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

// Regular files below `dir` by relative path; anything else but directories fails.
std::map<std::string, std::string> read_tree(const std::string& dir, std::set<std::string>& dirs) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    const auto st = it->symlink_status();
    if (std::filesystem::is_directory(st)) {
      dirs.insert(rel);
    } else if (std::filesystem::is_regular_file(st)) {
      auto bytes = support::read_file(it->path().string(), 64 << 20);
      if (!bytes) fail("cannot read back " + rel);
      files[rel] = std::move(*bytes);
    } else {
      fail("extracted something that is no file: " + rel);
    }
  }
  if (ec) fail("cannot walk the extracted tree");
  return files;
}

template <class T>
std::string verdict(const dvp::Result<T>& r) {
  return r ? std::string("accepted") : "refused: " + r.error().display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static State state;
  Reader in{data, size};
  std::vector<std::string> faults;

  const unsigned nfiles = in.byte() % 5;
  const unsigned manifest_choice = in.byte() % kManifests.size();
  const std::uint8_t archive = in.byte();
  const std::uint8_t order = in.byte();
  const std::uint8_t sig1 = in.byte();
  const std::uint8_t sig2 = in.byte();
  const unsigned ndirs = in.byte() % 3;
  if (manifest_choice >= kGoodManifests) faults.push_back("a bad manifest");

  auto knobs = [&] {
    Knobs k;
    k.storage = in.byte();
    k.extras = in.byte();
    k.attrs = in.byte();
    k.flags = in.byte();
    k.lie = in.byte();
    return k;
  };

  Entry manifest{"manifest.json", false, std::string(kManifests[manifest_choice]), knobs()};
  Entry signature{"signature.json", false, "", knobs()};

  std::vector<Entry> files;
  for (unsigned i = 0; i < nfiles; ++i) {
    const std::uint8_t nb = in.byte() % 32;
    const Name& name = nb < kNames.size() ? kNames[nb] : kNames[nb % kGoodNames];
    if (!name.ok) faults.push_back("the bad name " + std::string(name.bytes));
    Entry f{std::string(name.bytes), false, "", {}};
    const std::uint8_t content = in.byte();
    switch (content % 5) {
      case 0:
        f.data = "content of " + f.name + "\n";
        break;
      case 1:
        f.data = in.bytes(in.byte());
        break;
      case 2:
        break;
      case 3: {  // compressible, past the 64 KiB chunk of the reader
        const std::size_t len = std::size_t{in.byte()} * 1031 + 1;
        for (std::size_t j = 0; j < len; ++j) f.data.push_back(static_cast<char>('a' + j % 23));
        break;
      }
      default: {  // incompressible
        const std::size_t len = std::size_t{in.byte()} * 509 + 1;
        std::uint32_t x = 0x9E3779B9u ^ content;
        for (std::size_t j = 0; j < len; ++j) {
          x = x * 1664525u + 1013904223u;
          f.data.push_back(static_cast<char>(x >> 24));
        }
        break;
      }
    }
    f.k = knobs();
    files.push_back(std::move(f));
  }

  // Paths: duplicates, and a file where another needs a directory, are refused.
  std::set<std::string> paths{"manifest.json", "signature.json"};
  std::set<std::string> parents;
  for (const Entry& f : files) {
    if (!paths.insert(f.name).second) faults.push_back("a duplicate path " + f.name);
    for (std::size_t s = f.name.find('/'); s != std::string::npos; s = f.name.find('/', s + 1))
      parents.insert(f.name.substr(0, s));
  }
  for (const std::string& p : parents)
    if (paths.contains(p)) faults.push_back("a file where a directory is needed: " + p);

  std::vector<Entry> dirs;
  for (unsigned i = 0; i < ndirs; ++i) {
    const std::uint8_t kind = in.byte() % 6;
    Entry d{"", true, "", {}};
    switch (kind) {
      case 0:
      case 1:
        if (parents.empty()) {
          d.name = "nowhere/";
          faults.push_back("a directory entry of no file");
        } else {
          d.name = (kind == 0 ? *parents.begin() : *parents.rbegin()) + "/";
        }
        break;
      case 2:
        d.name = "nowhere/";
        faults.push_back("a directory entry of no file");
        break;
      case 3:
        d.name = (files.empty() ? std::string("manifest.json") : files.front().name) + "/";
        faults.push_back("a directory entry that names a file");
        break;
      case 4:
        d.name = parents.empty() ? "lib//" : *parents.begin() + "//";
        faults.push_back("a directory entry not stored as its path");
        break;
      default:
        d.name = parents.empty() ? "lib/" : *parents.begin() + "/";
        d.data = "x";
        if (parents.empty()) faults.push_back("a directory entry of no file");
        faults.push_back("a directory entry with data");
        break;
    }
    d.k = knobs();
    dirs.push_back(std::move(d));
  }

  // The signature block: one row per file, then the faults chosen in sig1 and sig2.
  std::vector<dvp::FileHash> rows;
  for (const Entry& f : files) rows.push_back({f.name, dvp::sha256_hex(f.data)});
  const std::string bad_digest = dvp::sha256_hex("not the file");
  if (!rows.empty()) {
    if (sig1 & 0x01) rows[0].sha256 = bad_digest;
    if (sig1 & 0x02)
      std::transform(rows[0].sha256.begin(), rows[0].sha256.end(), rows[0].sha256.begin(),
                     [](char c) { return static_cast<char>(std::toupper(c)); });
    if (sig1 & 0x10) rows.insert(rows.begin(), {rows[0].path, bad_digest});
    if (sig1 & 0x20) rows.push_back({rows[0].path, bad_digest});
    if (sig1 & 0x04) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - 1));
  }
  if (sig1 & 0x08) rows.push_back({"missing.txt", dvp::sha256_hex("missing")});
  if (sig2 & 0x02) std::reverse(rows.begin(), rows.end());
  // What the verifier must make of the rows: every digest is 64 lowercase hex digits, the
  // last row of each path is its file's digest, and rows and files name the same paths.
  {
    std::map<std::string, std::string> last;
    for (const dvp::FileHash& r : rows) {
      if (r.sha256.size() != 64 ||
          r.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        faults.push_back("a digest that is not lowercase hex");
      last[r.path] = r.sha256;
    }
    for (const Entry& f : files) {
      auto it = last.find(f.name);
      if (it == last.end()) {
        faults.push_back("an unsigned file " + f.name);
      } else if (it->second != dvp::sha256_hex(f.data)) {
        faults.push_back("a wrong digest for " + f.name);
      }
    }
    for (const auto& [path, digest] : last) {
      if (std::none_of(files.begin(), files.end(), [&](const Entry& f) { return f.name == path; }))
        faults.push_back("a row of no file " + path);
    }
  }
  dvp::SignatureBlock block;
  block.algorithm = "ed25519";
  const dvp::SigningKey& signer = (sig2 & 0x01) ? state.other : state.key;
  block.key_id = dvp::key_id_of(signer.public_key);
  block.pubkey = dvp::encode_pubkey((sig2 & 0x04) ? state.other.public_key : signer.public_key);
  if (sig2 & 0x01) faults.push_back("an untrusted signer");
  if ((sig2 & 0x04) && !(sig2 & 0x01)) faults.push_back("an embedded key that is not the signer's");
  block.signed_at = sig2 >> 3;
  block.manifest_sha256 = dvp::sha256_hex(manifest.data + ((sig1 & 0x80) ? "x" : ""));
  if (sig1 & 0x80) faults.push_back("a wrong manifest digest");
  std::string payload = dvp::canonical_payload(block.manifest_sha256, rows);
  if (sig1 & 0x40) {
    payload += "x";
    faults.push_back("a bad signature");
  }
  block.signature = dvp::sign_payload(signer, payload);
  block.files = rows;
  signature.data = block.to_json();

  // Entries in file order: manifest, files, signature, directories, turned and reversed.
  std::vector<Entry> entries;
  entries.push_back(manifest);
  for (const Entry& f : files) entries.push_back(f);
  entries.push_back(signature);
  for (const Entry& d : dirs) entries.push_back(d);
  std::rotate(entries.begin(), entries.begin() + (order & 0x7F) % entries.size(), entries.end());
  if (order & 0x80) std::reverse(entries.begin(), entries.end());

  std::string zip;
  if (archive & 0x40) {
    zip += "J";
    faults.push_back("a byte before the first entry");
  }
  std::vector<Built> built;
  for (const Entry& e : entries) {
    built.push_back(build_entry(e, faults));
    built.back().offset = zip.size();
    zip += built.back().local;
  }
  std::vector<std::size_t> central(built.size());
  for (std::size_t i = 0; i < central.size(); ++i) central[i] = i;
  if (archive & 0x10) std::reverse(central.begin(), central.end());
  if (archive & 0x20) std::rotate(central.begin(), central.begin() + 1, central.end());
  const std::uint64_t cd_offset = zip.size();
  for (std::size_t i : central) {
    Built& b = built[i];
    std::string rec = b.central_head;
    put32(rec, b.offset_wide ? kMarker : static_cast<std::uint32_t>(b.offset));
    std::string tail = b.central_tail;
    if (b.offset_wide) {
      std::string off;
      put64(off, b.offset);
      tail.replace(b.offset_at, 8, off);
    }
    zip += rec;
    zip += tail;
  }
  const std::uint64_t cd_size = zip.size() - cd_offset;
  if (archive & 0x80) {
    zip += "J";
    faults.push_back("a byte between the central directory and its end");
  }
  const bool zip64_end = (archive & 0x04) != 0;
  const bool markers = (archive & 0x08) != 0;
  if (markers && !zip64_end) faults.push_back("end record markers without ZIP64 records");
  if (zip64_end) {
    const std::uint64_t at = zip.size();
    put32(zip, 0x06064b50);
    put64(zip, 44);
    put16(zip, 45);
    put16(zip, 45);
    put32(zip, 0);
    put32(zip, 0);
    put64(zip, built.size());
    put64(zip, built.size());
    put64(zip, cd_size);
    put64(zip, cd_offset);
    put32(zip, 0x07064b50);
    put32(zip, 0);
    put64(zip, at);
    put32(zip, 1);
  }
  std::string comment;
  if (archive & 0x01) comment += "packed by hand";
  if (archive & 0x02) {
    comment += std::string("PK\x05\x06", 4);
    faults.push_back("a record signature in the comment");
  }
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, markers ? 0xFFFF : static_cast<std::uint32_t>(built.size()));
  put16(zip, markers ? 0xFFFF : static_cast<std::uint32_t>(built.size()));
  put32(zip, markers ? kMarker : static_cast<std::uint32_t>(cd_size));
  put32(zip, markers ? kMarker : static_cast<std::uint32_t>(cd_offset));
  put16(zip, static_cast<std::uint32_t>(comment.size()));
  zip += comment;

  if (!support::write_file(state.package, zip)) fail("cannot write the package");

  // The verdicts, each on one and on two workers.
  std::string first;
  auto check_tmp = [&](const char* when) {
    auto left = support::list_dir(state.tmp);
    if (!left || !left->empty())
      fail(std::string("verify_package left files in its temporary directory ") + when);
  };
  std::map<std::string, std::string> expected{{"manifest.json", manifest.data},
                                              {"signature.json", signature.data}};
  for (const Entry& f : files) expected[f.name] = f.data;
  const bool accept = faults.empty();
  std::string all_faults;
  for (const std::string& f : faults) all_faults += "\n  " + f;

  for (unsigned workers : {1u, 2u}) {
    const dvp::Settings settings{.workers = workers, .temp_dir = state.tmp};
    support::remove_all_quiet(state.out);
    auto unpacked =
        dvp::unpack_to_dir(state.package, state.out, state.store, 4 << 20, 200, settings);
    const std::string got = verdict(unpacked);
    if (first.empty()) {
      first = got;
      // For reading a seed's outcome by hand: PACKAGE_FUZZ_TRACE=1 package_fuzz <file>.
      if (std::getenv("PACKAGE_FUZZ_TRACE") != nullptr)
        std::fprintf(stderr, "%s; faults:%s\n", got.c_str(), all_faults.c_str());
    }
    if (got != first)
      fail(std::string("workers change the verdict: ") + first + " / " + got + " (" +
           std::to_string(workers) + " workers)");
    if (accept && !unpacked) fail("unpack_to_dir refused a good package: " + got);
    if (!accept && unpacked) fail("unpack_to_dir accepted a package with faults:" + all_faults);
    if (unpacked) {
      std::set<std::string> made_dirs;
      auto tree = read_tree(state.out, made_dirs);
      if (tree != expected) fail("the extracted tree differs from the signed files");
      for (const std::string& d : made_dirs) {
        const bool parent = std::any_of(expected.begin(), expected.end(), [&](const auto& kv) {
          return kv.first.starts_with(d + "/");
        });
        if (!parent) fail("an extra directory was extracted: " + d);
      }
    }
    support::remove_all_quiet(state.out);

    auto verified = dvp::verify_in_temp(state.package, state.store, settings, false);
    const std::string v = verdict(verified);
    if (v != first) fail("verifying and unpack_to_dir differ: " + first + " / " + v);
    check_tmp(workers == 1 ? "on one worker" : "on two workers");
  }
  // The full verification reports the signed files as delivered: the artifacts, by path.
  auto full =
      dvp::verify_package(state.package, state.store, {.workers = 0, .temp_dir = state.tmp});
  if ((full ? std::string("accepted") : "refused: " + full.error().display()) != first)
    fail("verify_package and unpack_to_dir differ");
  check_tmp("after verify_package");
  if (full) {
    std::map<std::string, std::string> artifacts;
    for (const Entry& f : files) artifacts[f.name] = f.data;
    if (full->files.size() != artifacts.size() ||
        full->key_id != dvp::key_id_of(state.key.public_key))
      fail("verify_package reports other files or another signer");
    auto want = artifacts.begin();
    for (const dvp::SignedFile& f : full->files) {
      if (f.path != want->first || f.size != want->second.size() ||
          f.sha256 != dvp::sha256_hex(want->second))
        fail("verify_package reports " + f.path + " other than it was signed");
      ++want;
    }
  }
  return 0;
}
