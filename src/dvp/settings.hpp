// What the caller's Settings come to.
#pragma once

#include <string>

#include "dvp/dvp.hpp"
#include "dvp/limits.hpp"
#include "support/workers.hpp"

namespace dvp {

// 0 asks for one thread per hardware thread, at most kDefaultWorkers; more than
// kMaxWorkers is held to that.
inline unsigned workers_of(const Settings& settings) {
  if (settings.workers == 0) return support::hardware_workers(kDefaultWorkers);
  return settings.workers < kMaxWorkers ? settings.workers : kMaxWorkers;
}

inline std::string temp_dir_of(const Settings& settings) {
  return settings.temp_dir.value_or("/tmp");
}

}  // namespace dvp
