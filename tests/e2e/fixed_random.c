// Loaded with LD_PRELOAD into the real executable: stands in for the random sources, so
// that a test knows in advance the key keygen makes and the name verify picks for its
// directory. Byte i of every draw is 0xA5 ^ i.
#include <stddef.h>
#include <sys/types.h>

static void fill(unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = (unsigned char)(0xA5 ^ i);
}

int RAND_bytes(unsigned char* buf, int num) {
  if (num > 0) fill(buf, (size_t)num);
  return 1;
}

ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
  (void)flags;
  fill((unsigned char*)buf, len);
  return (ssize_t)len;
}
