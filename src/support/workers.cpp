/*
 * Caps the hardware thread count, taking an unknown count (0) as one.
 */
#include "support/workers.hpp"

namespace support {

unsigned hardware_workers(unsigned most) {
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) return 1;
  return hw < most ? hw : most;
}

}  // namespace support
