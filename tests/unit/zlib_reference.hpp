// zlib as the reference that the codec and the archives it makes are held to.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace test {

// `s` as one raw DEFLATE stream, the way zlib makes it at level 6, window 32 KiB,
// memLevel 8: the settings of the archive writer's streamed entries.
inline std::string deflate_raw(const std::string& s) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, s.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace test
