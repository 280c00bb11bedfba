#include "support/workers.hpp"

#include <cstdlib>
#include <string_view>

namespace support {

unsigned worker_count() {
  if (const char* v = std::getenv("DRAVIK_WORKERS"); v != nullptr) {
    unsigned n = 0;
    std::string_view s(v);
    bool ok = !s.empty() && s.size() <= 2;
    for (char c : s) {
      if (c < '0' || c > '9') ok = false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (ok && n >= 1 && n <= 64) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw >= 2 ? 2 : 1;
}

}  // namespace support
