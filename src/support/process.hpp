// Runs an outside program found on the search path, without a shell. Prints nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace support {

struct ProcessResult {
  bool started = false;
  int start_errno = 0;  // why it could not be started
  bool exited = false;  // false: ended by a signal
  int exit_code = 0;
  std::string out;  // captured standard output (raw bytes)
  std::string err;  // captured standard error (raw bytes)
  bool success() const { return started && exited && exit_code == 0; }
};

// Runs `program` with `args` in `cwd` (empty: the current directory), standard input
// closed (/dev/null), both output streams captured at the same time. `env_set` holds
// variables set for the child only; the caller's own environment is never changed.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd = {},
                          const std::vector<std::pair<std::string, std::string>>& env_set = {});

}  // namespace support
