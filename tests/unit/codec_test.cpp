#include "support/codec.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace codec = support::codec;

// Text-like bytes that compress, with a random-looking stretch that does not.
std::string sample(std::size_t n, std::uint32_t seed) {
  std::string s;
  s.reserve(n);
  std::uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    if ((x >> 28) < 12)
      s += "the quick brown fox " + std::to_string(x >> 20) + " jumps\n";
    else
      for (int i = 0; i < 64; ++i) s += static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  }
  s.resize(n);
  return s;
}

std::string zlib_inflate(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream's end";
  inflateEnd(&z);
  return out;
}

std::string bytes(const codec::Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data.get()), b.size);
}

// The compression an entry gets: whole up to one piece, otherwise pieces with the window
// before each as its dictionary.
std::string compress(codec::Deflater& d, const std::string& in) {
  codec::Buffer out;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  if (in.size() <= codec::kPiece) {
    d.whole(p, in.size(), out);
    return bytes(out);
  }
  std::string joined;
  for (std::size_t at = 0; at < in.size(); at += codec::kPiece) {
    const std::size_t n = std::min(codec::kPiece, in.size() - at);
    const std::size_t dict = std::min(at, codec::kWindow);
    EXPECT_TRUE(d.piece(p + at - dict, dict, p + at, n, at + n == in.size(), out));
    joined += bytes(out);
  }
  return joined;
}

TEST(Codec, Crc32AgreesWithZlib) {
  for (std::size_t n : {0u, 1u, 7u, 64u, 65537u}) {
    const std::string s = sample(n, 3);
    const auto want =
        static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
    EXPECT_EQ(codec::crc32(0, s.data(), s.size()), want) << n;
    // Piecewise as the reader feeds it.
    const std::size_t half = n / 2;
    EXPECT_EQ(codec::crc32(codec::crc32(0, s.data(), half), s.data() + half, n - half), want);
  }
}

TEST(Codec, WholeAndPiecesRoundTripDeterministically) {
  codec::Deflater a, b;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, codec::kPiece,
                        codec::kPiece + 1, 3 * codec::kPiece + 12345}) {
    const std::string in = sample(n, static_cast<std::uint32_t>(n));
    const std::string z = compress(a, in);
    EXPECT_EQ(zlib_inflate(z), in) << n;
    // A second, reused compressor gives the same bytes.
    compress(b, sample(5000, 9));
    EXPECT_EQ(compress(b, in), z) << n;
  }
}

TEST(Codec, CompressesAboutAsWellAsZlibLevelSix) {
  codec::Deflater d;
  const std::string in = sample(3 * codec::kPiece + 777, 5);
  uLongf zlen = compressBound(in.size());
  std::vector<Bytef> zout(zlen);
  ASSERT_EQ(compress2(zout.data(), &zlen, reinterpret_cast<const Bytef*>(in.data()), in.size(), 6),
            Z_OK);
  EXPECT_LE(static_cast<double>(compress(d, in).size()), 1.01 * static_cast<double>(zlen));
}

// Random bytes, as in compressed media: a piece of them is stored, between pieces that are
// compressed, and the stream still decodes and stays within 1 % of zlib's size.
TEST(Codec, StoresIncompressiblePiecesInTheStream) {
  std::string random(codec::kPiece + 12345, '\0');
  std::uint32_t x = 7;
  for (char& c : random) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  const std::string text = sample(codec::kPiece, 3);
  for (const std::string& in : {random + text + random.substr(0, 100000), text + random}) {
    codec::Deflater d;
    const std::string z = compress(d, in);
    EXPECT_EQ(zlib_inflate(z), in);
    uLongf zlen = compressBound(in.size());
    std::vector<Bytef> zout(zlen);
    ASSERT_EQ(
        compress2(zout.data(), &zlen, reinterpret_cast<const Bytef*>(in.data()), in.size(), 6),
        Z_OK);
    EXPECT_LE(static_cast<double>(z.size()), 1.01 * static_cast<double>(zlen));
  }
  // A whole piece of random bytes: stored blocks of 65,535 bytes, each with 5 bytes of header.
  codec::Deflater d;
  codec::Buffer out;
  const auto* p = reinterpret_cast<const unsigned char*>(random.data());
  ASSERT_TRUE(d.piece(nullptr, 0, p, codec::kPiece, false, out));
  EXPECT_EQ(out.size, codec::kPiece + 5 * 17);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data.get()) + 5, 100),
            random.substr(0, 100));
  // The same piece with text in one 64 KiB slice is compressed.
  std::string mixed = random.substr(0, codec::kPiece);
  mixed.replace(5 * 65536, 65536, text.substr(0, 65536));
  ASSERT_TRUE(d.piece(nullptr, 0, reinterpret_cast<const unsigned char*>(mixed.data()),
                      codec::kPiece, false, out));
  EXPECT_LT(out.size, codec::kPiece);
}

// Decodes `z` fed in slices of `step` bytes into a small output buffer.
struct Decoded {
  std::string out;
  codec::Inflater::Status status;
  std::size_t unused = 0;  // input bytes left after the end
};
Decoded decode(codec::Inflater& inf, const std::string& z, std::size_t step) {
  inf.reset();
  Decoded d;
  std::size_t at = 0;
  unsigned char buf[1000];
  for (;;) {
    const std::size_t avail = std::min(step, z.size() - at);
    auto s =
        inf.inflate(reinterpret_cast<const unsigned char*>(z.data()) + at, avail, buf, sizeof buf);
    at += s.consumed;
    d.out.append(reinterpret_cast<const char*>(buf), s.produced);
    d.status = s.status;
    d.unused = s.overread;
    if (s.status != codec::Inflater::Status::More) break;
    if (s.consumed == 0 && s.produced == 0 && at == z.size()) break;  // input used up
  }
  d.unused += z.size() - at;
  return d;
}

TEST(Codec, InflaterFindsTheEndTruncationAndDamage) {
  codec::Deflater d;
  codec::Inflater inf;
  const std::string in = sample(200000, 11);
  const std::string z = compress(d, in);
  using S = codec::Inflater::Status;
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, z.size() + 10}) {
    auto whole = decode(inf, z, step);
    EXPECT_EQ(whole.status, S::End) << step;
    EXPECT_EQ(whole.out, in) << step;
    // Bytes after the end are left unconsumed, for the reader to refuse.
    auto trailing = decode(inf, z + "junk", step);
    EXPECT_EQ(trailing.status, S::End) << step;
    EXPECT_EQ(trailing.unused, 4u) << step;
    auto cut = decode(inf, z.substr(0, z.size() / 2), step);
    EXPECT_EQ(cut.status, S::More) << step;
  }
  std::string bad = z;
  bad[0] = static_cast<char>(0x07);  // reserved block type 3
  EXPECT_EQ(decode(inf, bad, 100).status, S::Corrupt);
}

}  // namespace
