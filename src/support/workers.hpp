// Ordered work on a few threads: jobs 0..n-1 are made on worker threads and handed over in
// job order to the calling thread, which alone decides what happens next. With one worker
// nothing runs on another thread at all, so that path is the plain loop. Prints nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace support {

// How many threads build and verify use: DRAVIK_WORKERS when it holds a number from 1 to
// 64, else the machine's hardware threads, at most 2.
unsigned worker_count();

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
  auto loop = [&] {
    for (;;) {
      const std::size_t start = next.fetch_add(chunk);
      if (start >= n) return;
      const std::size_t end = std::min(n, start + chunk);
      for (std::size_t i = start; i < end; ++i) f(i);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(loop);
  loop();
  for (auto& t : threads) t.join();
}

// Calls make(i, worker, slot) for every job i in [0, n) on `workers` threads (worker is
// 0..workers-1, for per-thread state; the calling thread is worker 0) and take(i, slot) on
// the calling thread, in job order. `Slot` values are reused round-robin: at most `window`
// jobs are made or waiting at once, which bounds memory, and a slot's buffers are
// allocated once. When take returns false no further job starts; those already started
// finish and are dropped. Returns the number of jobs taken.
template <class Slot, class Make, class Take>
std::size_t run_ordered(std::size_t n, unsigned workers, std::size_t window, Make make, Take take) {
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
  std::condition_variable made_cv;   // a job is ready, for the calling thread
  std::condition_variable taken_cv;  // a slot is free, or the run stops
  std::size_t next = 0;              // next job to start
  std::size_t done = 0;              // jobs taken so far
  bool stop = false;
  bool caller_waits = false;  // the calling thread sleeps until a job is ready

  auto worker_loop = [&](unsigned w) {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(m);
        taken_cv.wait(lock, [&] { return stop || next >= n || next < done + window; });
        if (stop || next >= n) return;
        i = next++;
      }
      make(i, w, slots[i % window]);
      bool wake;
      {
        std::lock_guard lock(m);
        ready[i % window] = 1;
        wake = caller_waits && i == done;
      }
      if (wake) made_cv.notify_one();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(worker_loop, w);

  // The calling thread hands over whatever is ready, in order, and otherwise makes the
  // next job itself; it sleeps only when neither is possible.
  std::unique_lock lock(m);
  while (done < n && !stop) {
    const std::size_t i = done;
    if (ready[i % window]) {
      lock.unlock();
      const bool go_on = take(i, slots[i % window]);
      lock.lock();
      ready[i % window] = 0;
      done = i + 1;
      stop = !go_on;
      // Workers wait only for a free slot or the end, both of which this may give.
      lock.unlock();
      taken_cv.notify_all();
      lock.lock();
    } else if (next < n && next < done + window) {
      const std::size_t k = next++;
      lock.unlock();
      make(k, 0u, slots[k % window]);
      lock.lock();
      ready[k % window] = 1;
    } else {
      caller_waits = true;
      made_cv.wait(lock, [&] { return ready[i % window] != 0; });
      caller_waits = false;
    }
  }
  const std::size_t taken = done;
  lock.unlock();
  for (auto& t : threads) t.join();
  return taken;
}

}  // namespace support
