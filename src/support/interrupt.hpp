// What an interrupt removes. SIGINT, SIGTERM and SIGHUP are taken by one waiting thread
// (started by watch_interrupts), which removes every temporary file and directory still
// registered here and then lets the process die by the same signal. Without that thread a
// registration is only bookkeeping. Prints nothing.
//
// Registering a new thing, so that no interrupt finds it made but unregistered:
//
//   support::HoldInterrupts hold;                 // no interrupt cleanup runs meanwhile
//   if (::mkdir(path.c_str(), 0700) != 0) return error;
//   support::RemoveOnInterrupt removal(path, support::Removal::Tree);
//
// Moving it into place, so that an interrupt never removes the finished thing:
//
//   support::HoldInterrupts hold;
//   if (::rename(path.c_str(), target.c_str()) != 0) return error;
//   removal.release();
//
// Removing it normally: remove it, then let the registration go.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <utility>

namespace support {

enum class Removal {
  File,  // unlinked
  Tree,  // the directory and everything below it, no link followed
};

// Holds the registry for one scope: the interrupt cleanup waits until the value goes, and
// once it has begun the constructor waits for ever (the process is about to die). Taking
// it again on the same thread is allowed.
class HoldInterrupts {
 public:
  HoldInterrupts();
  ~HoldInterrupts();
  HoldInterrupts(const HoldInterrupts&) = delete;
  HoldInterrupts& operator=(const HoldInterrupts&) = delete;
};

// One registered path: an interrupt removes it while the value lives. Going away (or
// release) only drops the registration; the thing itself stays as it is.
class RemoveOnInterrupt {
 public:
  RemoveOnInterrupt() = default;
  // Register right after creating `path` within one HoldInterrupts, never before: a name
  // registered before its creation succeeded could be someone else's.
  RemoveOnInterrupt(std::string path, Removal what);
  RemoveOnInterrupt(RemoveOnInterrupt&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  RemoveOnInterrupt& operator=(RemoveOnInterrupt&& o) noexcept {
    if (this != &o) {
      release();
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;
  ~RemoveOnInterrupt() { release(); }

  void release();
  bool registered() const { return id_ != 0; }

 private:
  std::uint64_t id_ = 0;
};

// Blocks SIGINT, SIGTERM and SIGHUP and starts the thread that waits for them. Call it
// first in main, before any other thread exists: threads inherit the blocked mask, so only
// the waiting thread ever receives these signals. False when the thread could not be
// started; the signals are then left as they were.
bool watch_interrupts();

// A write past the file size limit (`ulimit -f`) then fails with EFBIG, which is reported
// and cleaned up after as a full disk is, instead of SIGXFSZ ending the process with its
// temporary files still there. Children get the default action back when they exec.
void fail_writes_past_size_limit();

// Returns at once, unless an interrupt is being cleaned up: then it waits until the process
// dies by that signal. For the end of a run, before its result is reported.
void settle_interrupts();

// Removes the tree at `path`, no link followed, without allocating (it serves when memory
// has run out, and the interrupt cleanup); a tree deeper than 200 levels keeps what is below.
// Each directory is made the owner's alone (0700) on the way, so that one its owner could
// not write is emptied all the same.
void remove_tree(const std::string& path) noexcept;

// The signal mask a child process should start with: the one the program had before
// watch_interrupts blocked the three signals (the current one without it).
sigset_t signal_mask_for_children();

}  // namespace support
