// Compares the DEFLATE and CRC-32 implementations available here on the files below the
// given directories: zlib (streaming, level 6), libdeflate (whole buffer, level 6) and ISA-L
// (streaming, its highest level 3). Reports CPU-time throughput of the uncompressed bytes
// and the compressed size relative to zlib's. Every inflate and CRC is checked against zlib.
//
// Usage: codec_bench <dir>...
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Output buffer size for the streaming codecs. Both inflate helpers offer zlib or ISA-L exactly
// this much room in the caller's vector, so that vector must hold at least kChunk bytes.
constexpr std::size_t kChunk = 65536;
using Bytes = std::vector<unsigned char>;

// CPU time of the whole process rather than wall time, so time spent waiting while other programs
// run is not counted.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best of three: the machine is shared, the least disturbed run is the closest to the truth.
double timed(const std::function<void()>& f) {
  // Larger than any real run, so the first measurement replaces it. Since f runs three times, a
  // callback must reset its totals or, like the CRC ones, tolerate the repetition.
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const double t0 = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

// Produces raw DEFLATE: the negative window bits leave out the zlib header and trailer, which is
// what lets the ISA-L and libdeflate decoders read the same bytes. Setup and teardown happen per
// file and so count in the measured time.
Bytes zlib_deflate(const Bytes& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out;
  unsigned char buf[kChunk];
  std::size_t at = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const std::size_t n = std::min(kChunk, in.size() - at);
    z.next_in = const_cast<unsigned char*>(in.data() + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    // The last piece carries Z_FINISH itself. 150000 bytes go in as 65536, 65536 and 18928, the
    // third finishing the stream; an empty input finishes on its first pass with n = 0.
    const int flush = at == in.size() ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean that more output is pending, so deflate is called again before
    // next_in moves on. Leaving earlier would drop input not yet consumed.
    do {
      z.next_out = buf;
      z.avail_out = kChunk;
      rc = deflate(&z, flush);
      out.insert(out.end(), buf, buf + (kChunk - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Counts the output without keeping it: each round overwrites the start of out. The loop ends on
// any code but Z_OK, so a damaged or cut stream normally shows up as a total that differs from the
// file's size.
std::size_t zlib_inflate(const Bytes& in, Bytes& out) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::size_t total = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = out.data();
    z.avail_out = kChunk;
    rc = inflate(&z, Z_NO_FLUSH);
    total += kChunk - z.avail_out;
  }
  inflateEnd(&z);
  return total;
}

Bytes libdeflate_deflate(libdeflate_compressor* c, const Bytes& in) {
  Bytes out(libdeflate_deflate_compress_bound(c, in.size()));
  // The compressor is called before resize shrinks the vector, so out.size() is still the
  // worst-case bound here and the result fits.
  out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
  return out;
}

Bytes isal_deflate_l3(const Bytes& in, Bytes& level_buf) {
  isal_zstream s;
  // Init sets the defaults, so it has to come before the level and its buffer are assigned. Level
  // 3 needs that working memory from the caller; main allocates it once for all files.
  isal_deflate_init(&s);
  s.level = 3;
  s.level_buf = level_buf.data();
  s.level_buf_size = static_cast<std::uint32_t>(level_buf.size());
  // The whole input is handed over at once, so the end is announced up front and the loop below
  // only drains output until the state reaches ZSTATE_END.
  s.end_of_stream = 1;
  s.flush = NO_FLUSH;
  Bytes out;
  unsigned char buf[kChunk];
  s.next_in = const_cast<unsigned char*>(in.data());
  s.avail_in = static_cast<std::uint32_t>(in.size());
  do {
    s.next_out = buf;
    s.avail_out = kChunk;
    isal_deflate(&s);
    out.insert(out.end(), buf, buf + (kChunk - s.avail_out));
  } while (s.internal_state.state != ZSTATE_END);
  return out;
}

// The caller's state is initialised again on each call, so one object serves every file. As in
// zlib_inflate, only the length is kept.
std::size_t isal_inflate_stream(const Bytes& in, Bytes& out, inflate_state& st) {
  isal_inflate_init(&st);
  st.next_in = const_cast<unsigned char*>(in.data());
  st.avail_in = static_cast<std::uint32_t>(in.size());
  std::size_t total = 0;
  while (st.block_state != ISAL_BLOCK_FINISH) {
    st.next_out = out.data();
    st.avail_out = kChunk;
    if (isal_inflate(&st) < 0) return 0;
    total += kChunk - st.avail_out;
    // No output and no input left means the stream stopped before its final block; without this
    // exit the loop would spin forever.
    if (st.avail_out == kChunk && st.avail_in == 0) break;
  }
  return total;
}

}  // namespace

// Each directory gives one table row. Its files are loaded into memory first, so disk reads stay
// outside the timings, and the deflate, inflate and CRC passes then run over the same buffers.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir>...\n", argv[0]);
    return 2;
  }
  libdeflate_compressor* ldc = libdeflate_alloc_compressor(6);
  libdeflate_decompressor* ldd = libdeflate_alloc_decompressor();
  Bytes level_buf(ISAL_DEF_LVL3_DEFAULT);
  auto* ist = new inflate_state;
  Bytes out(kChunk);

  std::printf("%-10s %10s | %-28s | %-26s | %-23s | %s\n", "dataset", "MiB",
              "deflate MiB/s zlib/ldef/isal3", "size vs zlib ldef/isal3", "inflate MiB/s zlib/isal",
              "crc32 GiB/s zlib/ldef/isal");
  for (int a = 1; a < argc; ++a) {
    std::vector<Bytes> files;
    std::size_t total = 0;
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(argv[a]))
      if (e.is_regular_file()) paths.push_back(e.path().string());
    // Directory iteration has no fixed order; sorting makes every run process the files in the
    // same sequence.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      total += files.back().size();
    }
    std::vector<Bytes> zc(files.size());
    std::size_t zsize = 0, lsize = 0, isize = 0;
    // Besides being timed, this pass fills zc, the input of all the inflate passes below, so it
    // must run before them. The size restarts at zero because timed repeats the callback.
    const double t_zd = timed([&] {
      zsize = 0;
      for (std::size_t i = 0; i < files.size(); ++i)
        zsize += (zc[i] = zlib_deflate(files[i])).size();
    });
    const double t_ld = timed([&] {
      lsize = 0;
      for (const auto& f : files) lsize += libdeflate_deflate(ldc, f).size();
    });
    const double t_id = timed([&] {
      isize = 0;
      for (const auto& f : files) isize += isal_deflate_l3(f, level_buf).size();
    });
    bool ok = true;
    // Once ok is false, && skips the remaining calls, so the inflate rates on a MISMATCH row cover
    // less work.
    const double t_zi = timed([&] {
      for (std::size_t i = 0; i < files.size(); ++i)
        ok = ok && zlib_inflate(zc[i], out) == files[i].size();
    });
    const double t_ii = timed([&] {
      for (std::size_t i = 0; i < files.size(); ++i)
        ok = ok && isal_inflate_stream(zc[i], out, *ist) == files[i].size();
    });
    // Whole-buffer inflate is only a check here: its output must be the file's size.
    for (std::size_t i = 0; i < files.size() && !files[i].empty(); ++i) {
      Bytes whole(files[i].size());
      std::size_t got = 0;
      ok = ok &&
           libdeflate_deflate_decompress(ldd, zc[i].data(), zc[i].size(), whole.data(),
                                         whole.size(), &got) == LIBDEFLATE_SUCCESS &&
           whole == files[i];
    }
    // These are not reset between repeats and rely on the odd count in timed: x ^ x ^ x = x. With
    // an even count each would cancel to 0 and the comparison below would prove nothing.
    std::uint32_t c1 = 0, c2 = 0, c3 = 0;
    const double t_zc = timed([&] {
      for (const auto& f : files) c1 ^= static_cast<std::uint32_t>(crc32_z(0, f.data(), f.size()));
    });
    const double t_lc = timed([&] {
      for (const auto& f : files) c2 ^= libdeflate_crc32(0, f.data(), f.size());
    });
    const double t_ic = timed([&] {
      for (const auto& f : files)
        c3 ^= crc32_gzip_refl(0, f.data(), static_cast<std::uint64_t>(f.size()));
    });
    ok = ok && c1 == c2 && c1 == c3;
    // Rates use uncompressed bytes: 104857600 bytes are 100 MiB, and 0.5 s of CPU time gives 200
    // MiB/s. A size ratio of 0.95 means 5% smaller than zlib's output.
    const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf(
        "%-10s %10.1f | %8.1f %8.1f %8.1f   | %10.4f %10.4f     | %9.1f %9.1f     | %.2f %.2f "
        "%.2f%s\n",
        std::filesystem::path(argv[a]).filename().c_str(), mib, mib / t_zd, mib / t_ld, mib / t_id,
        static_cast<double>(lsize) / static_cast<double>(zsize),
        static_cast<double>(isize) / static_cast<double>(zsize), mib / t_zi, mib / t_ii,
        mib / 1024 / t_zc, mib / 1024 / t_lc, mib / 1024 / t_ic, ok ? "" : "  MISMATCH");
  }
  delete ist;
  libdeflate_free_compressor(ldc);
  libdeflate_free_decompressor(ldd);
  return 0;
}
