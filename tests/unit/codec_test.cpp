#include "support/codec.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "unit/zlib_reference.hpp"

namespace {

namespace codec = support::codec;
using namespace std::string_literals;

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

// The compression an entry gets: whole up to one piece, otherwise pieces joined.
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
    EXPECT_TRUE(d.piece(p + at, n, at + n == in.size(), out));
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
    // Piecewise as the reader feeds it, and joined from the pieces' own as the writer does.
    for (std::size_t cut : {std::size_t{0}, n / 2, n}) {
      const std::uint32_t head = codec::crc32(0, s.data(), cut);
      const std::uint32_t tail = codec::crc32(0, s.data() + cut, n - cut);
      EXPECT_EQ(codec::crc32(head, s.data() + cut, n - cut), want) << n << " " << cut;
      EXPECT_EQ(codec::crc32_combine(head, tail, n - cut), want) << n << " " << cut;
    }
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

// Each piece's stream is made to go on: its final block unmarked and an empty stored block
// after its last bits. Wherever those bits end in their byte (pieces of every length
// below), the joined pieces decode to the input.
TEST(Codec, PiecesJoinWhereverTheirBitsEnd) {
  codec::Deflater d;
  codec::Buffer out;
  const std::string in = sample(300000, 11);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::string joined;
  std::size_t at = 0;
  for (std::size_t len = 1; at < in.size(); len = len * 7 % 9973 + 1) {
    const std::size_t n = std::min(len, in.size() - at);
    const bool last = at + n == in.size();
    ASSERT_TRUE(d.piece(p + at, n, last, out));
    if (!last) {
      // Ends with LEN 0 and NLEN 0xFFFF, after the stored block's header and padding.
      ASSERT_GE(out.size, 5u);
      EXPECT_EQ(bytes(out).substr(out.size - 4), std::string("\0\0\xff\xff", 4));
    }
    joined += bytes(out);
    at += n;
  }
  EXPECT_EQ(zlib_inflate(joined), in);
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
  ASSERT_TRUE(d.piece(p, codec::kPiece, false, out));
  EXPECT_EQ(out.size, codec::kPiece + 5 * 17);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data.get()) + 5, 100),
            random.substr(0, 100));
  // The same piece with text in one 64 KiB slice is compressed.
  std::string mixed = random.substr(0, codec::kPiece);
  mixed.replace(5 * 65536, 65536, text.substr(0, 65536));
  ASSERT_TRUE(
      d.piece(reinterpret_cast<const unsigned char*>(mixed.data()), codec::kPiece, false, out));
  EXPECT_LT(out.size, codec::kPiece);
}

// Streams `in` through `d` in chunks of `chunk` bytes, with room for `room` bytes of output
// at a time.
std::string stream(codec::DeflateStream& d, const std::string& in, std::size_t chunk,
                   std::size_t room) {
  EXPECT_TRUE(d.reset());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::vector<unsigned char> buf(room);
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t n = std::min(chunk, in.size() - at);
    const auto s = d.deflate(p + at, n, buf.data(), room, at + n == in.size());
    at += s.consumed;
    out.append(reinterpret_cast<const char*>(buf.data()), s.produced);
    if (s.status == codec::DeflateStream::Status::End) break;
    if (s.status == codec::DeflateStream::Status::Failed) {
      ADD_FAILURE() << "deflate failed";
      break;
    }
  }
  EXPECT_EQ(at, in.size());
  return out;
}

// Streamed entries must keep the bytes zlib gives at the writer's settings, however the
// data arrives and however little room the output finds; one stream serves many entries.
TEST(Codec, DeflateStreamGivesZlibsBytesHoweverItIsFed) {
  codec::DeflateStream d;
  ASSERT_TRUE(d.ready());
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{200000}}) {
    const std::string in = sample(n, static_cast<std::uint32_t>(n) + 1);
    const std::string want = test::deflate_raw(in);
    ASSERT_EQ(zlib_inflate(want), in);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4093}, std::size_t{65536}, n + 1})
      for (std::size_t room : {std::size_t{1}, std::size_t{100}, std::size_t{65536}})
        EXPECT_TRUE(stream(d, in, chunk, room) == want) << n << " " << chunk << " " << room;
  }
}

// A directory entry may hold a DEFLATE stream only if it is one of nothing.
TEST(Codec, TellsAStreamOfNothing) {
  const struct {
    std::string bytes;
    bool empty;
  } cases[] = {
      {"\x03\x00"s, true},                      // fixed block, end code only
      {"\x01\x00\x00\xff\xff"s, true},          // empty stored block
      {"\x00\x00\x00\xff\xff\x03\x00"s, true},  // two empty blocks
      {"", false},
      {"\x03\x00\x00"s, false},              // a byte after the end
      {"\x00\x00\x00\xff\xff"s, false},      // no final block
      {"\x01\x00\x00\xff"s, false},          // cut short
      {"\x01\x01\x00\xfe\xff\x61"s, false},  // one stored byte
      {"\x07\x00"s, false},                  // reserved block type
      {test::deflate_raw("a"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codec::inflates_to_nothing(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                         c.bytes.size()),
              c.empty)
        << testing::PrintToString(c.bytes);
  codec::DeflateStream d;
  const std::string nothing = stream(d, "", 1, 100);
  EXPECT_TRUE(codec::inflates_to_nothing(reinterpret_cast<const unsigned char*>(nothing.data()),
                                         nothing.size()));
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
