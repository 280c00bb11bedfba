// Shared bits of the least-work programs: the smallest amount of work that packing or
// verifying has to do, single-threaded, with zlib and OpenSSL's SHA-256.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace least_work {

constexpr std::size_t kChunk = 65536;

[[noreturn]] inline void die(const char* what, const char* path) {
  std::fprintf(stderr, "%s %s: %s\n", what, path, std::strerror(errno));
  std::exit(1);
}

inline std::size_t read_some(int fd, unsigned char* buf, std::size_t n, const char* path) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) die("read", path);
  }
}

inline void write_all(int fd, const unsigned char* p, std::size_t n, const char* path) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      die("write", path);
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

// One digest context for the whole run, reset per file.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void start() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  void finish(unsigned char* out) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
  }
};

}  // namespace least_work
