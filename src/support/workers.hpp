// Ordered work on a few threads: jobs 0..n-1 are made on worker threads and handed over in
// job order to the calling thread, which alone decides what happens next. With one worker
// nothing runs on another thread at all, so that path is the plain loop. Prints nothing.
// Nothing thrown escapes a worker thread (that would end the process): the first exception
// stops the work and is thrown again on the calling thread once every thread has ended.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace support {

// The first exception thrown by any of the threads guarded, kept to be thrown again on the
// thread that waits for them.
class FirstException {
 public:
  template <class F>
  void guard(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      std::lock_guard lock(m_);
      if (!first_) first_ = std::current_exception();
      caught_.store(true);
    }
  }
  bool caught() const { return caught_.load(); }
  void rethrow() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::mutex m_;
  std::exception_ptr first_;
  std::atomic<bool> caught_{false};
};

// The machine's hardware threads, at most `most` (and at least one).
unsigned hardware_workers(unsigned most);

// Calls f(i) for every i in [0, n) on `workers` threads, the calling thread among them,
// each taking `chunk` consecutive indices at a time; with one worker, in order on this
// thread alone.
template <class F>
void parallel_for(std::size_t n, unsigned workers, std::size_t chunk, F f) {
  if (chunk == 0) chunk = 1;
  if (workers <= 1 || n <= chunk) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  FirstException thrown;
  auto loop = [&] {
    thrown.guard([&] {
      for (;;) {
        const std::size_t start = next.fetch_add(chunk);
        if (start >= n) return;
        const std::size_t end = std::min(n, start + chunk);
        for (std::size_t i = start; i < end; ++i) f(i);
      }
    });
    // Whoever threw, the others take no further indices.
    if (thrown.caught()) next.store(n);
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(loop);
  loop();
  for (auto& t : threads) t.join();
  thrown.rethrow();
}

// Calls make(i, worker, slot) for every job i in [0, n) on `workers` threads (worker is
// 0..workers-1, for per-thread state; the calling thread is worker 0) and take(i, slot) for
// every job in job order, one at a time: whichever thread finishes the job next in line
// hands over the finished jobs from there. `Slot` values are reused round-robin: at most
// `window` jobs are made or waiting at once, which bounds memory, and a slot's buffers are
// allocated once. When take returns false no further job starts; those already started
// finish and are dropped. Returns the number of jobs taken.
//
// idle(worker), when given, is called at most once on each thread, once it finds no job
// left to start (others may still be under way): a chance for each thread to let go of what
// it holds, all at once. It is never called when everything runs on the calling thread
// (one worker, or at most one job), nor once the run was stopped.
template <class Slot, class Make, class Take, class Idle>
std::size_t run_ordered(std::size_t n, unsigned workers, std::size_t window, Make make, Take take,
                        Idle idle) {
  if (workers <= 1 || n <= 1) {
    Slot slot{};
    for (std::size_t i = 0; i < n; ++i) {
      make(i, 0u, slot);
      if (!take(i, slot)) return i + 1;
    }
    return n;
  }
  if (window < workers) window = workers;
  std::vector<Slot> slots(window);
  std::vector<char> ready(window, 0);
  std::mutex m;
  std::condition_variable cv;  // a slot is free, or the run has ended
  std::size_t next = 0;        // next job to start
  std::size_t done = 0;        // jobs taken so far
  bool taking = false;         // a thread is handing jobs over
  bool stop = false;
  unsigned sleeping = 0;

  // Each thread makes the next job while the window allows, and hands over the finished
  // jobs in line unless another thread already does; so no thread waits for one that is
  // busy with a job of its own. The calling thread returns once every job is taken.
  FirstException thrown;
  auto loop = [&](unsigned w) {
    std::unique_lock lock(m);
    bool idled = false;
    for (;;) {
      if (stop) break;
      if (next >= n && !idled) {
        idled = true;
        lock.unlock();
        idle(w);
        lock.lock();
        continue;
      }
      if (done >= n) break;
      if (!taking && ready[done % window]) {
        taking = true;
        do {
          const std::size_t i = done;
          lock.unlock();
          const bool go_on = take(i, slots[i % window]);
          lock.lock();
          ready[i % window] = 0;
          done = i + 1;
          // Never cleared here: another thread may have stopped the run meanwhile.
          if (!go_on) stop = true;
          if (sleeping > 0) cv.notify_all();
        } while (!stop && done < n && ready[done % window]);
        taking = false;
      } else if (next < n && next < done + window) {
        const std::size_t k = next++;
        lock.unlock();
        make(k, w, slots[k % window]);
        lock.lock();
        ready[k % window] = 1;
      } else if (w != 0 && next >= n) {
        // Nothing left to start; what is under way is handed over by whoever finishes it.
        break;
      } else {
        ++sleeping;
        cv.wait(lock);
        --sleeping;
      }
    }
  };
  // A thread that throws ends the run for all: the others stop starting jobs and return.
  auto guarded = [&](unsigned w) {
    thrown.guard([&] { loop(w); });
    if (thrown.caught()) {
      std::lock_guard lock(m);
      stop = true;
      cv.notify_all();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(guarded, w);
  guarded(0);
  std::size_t taken;
  {
    std::lock_guard lock(m);
    taken = done;
  }
  for (auto& t : threads) t.join();
  thrown.rethrow();
  return taken;
}

template <class Slot, class Make, class Take>
std::size_t run_ordered(std::size_t n, unsigned workers, std::size_t window, Make make, Take take) {
  return run_ordered<Slot>(n, workers, window, std::move(make), std::move(take), [](unsigned) {});
}

}  // namespace support
