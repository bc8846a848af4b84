#include "numeric/threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/host_io.h"

namespace {

std::atomic<int> configured_threads{1};
std::atomic<std::int64_t> configured_work_per_thread{std::int64_t{1} << 17};

// How often the calling thread polls the host while only others still work.
constexpr auto kIdlePoll = std::chrono::milliseconds(5);

}  // namespace

int thread_count() {
  return configured_threads.load();
}

int set_thread_count(int n) {
  return configured_threads.exchange(std::max(n, 1));
}

std::int64_t work_per_thread() {
  return configured_work_per_thread.load();
}

std::int64_t set_work_per_thread(std::int64_t units) {
  return configured_work_per_thread.exchange(std::max<std::int64_t>(units, 1));
}

int threads_for_work(std::int64_t work) {
  const std::int64_t worth = std::max<std::int64_t>(1, work / work_per_thread());
  return static_cast<int>(std::min<std::int64_t>(thread_count(), worth));
}

namespace parallel {

void Worker::check() const {
  if (stop_->load(std::memory_order_relaxed)) throw Stopped();
  if (index_ == 0) host::check_interrupt();
}

void run(int n_items, int threads, int chunk, const std::function<void(const Worker&, int)>& body) {
  if (n_items <= 0) return;
  chunk = std::max(chunk, 1);
  const int wanted = std::min(std::max(threads, 1), (n_items + chunk - 1) / chunk);
  std::atomic<bool> stop{false};
  if (wanted == 1) {
    const Worker self(0, &stop);
    for (int item = 0; item < n_items; ++item) body(self, item);
    return;
  }

  std::atomic<int> next{0};
  std::mutex done_lock;
  std::condition_variable done;
  int running = 0;  // helper threads still working, under done_lock
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto fail = [&](std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> guard(failure_lock);
      if (!failure) failure = error;
    }
    stop.store(true);
  };
  auto work = [&](int index) {
    const Worker self(index, &stop);
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const int first = next.fetch_add(chunk);
        if (first >= n_items) break;
        const int last = std::min(first + chunk, n_items);
        for (int item = first; item < last; ++item) body(self, item);
      }
    } catch (const Stopped&) {
      // Another thread failed first; its exception is the one reported.
    } catch (...) {
      fail(std::current_exception());
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(wanted - 1));
  for (int index = 1; index < wanted; ++index) {
    {
      std::lock_guard<std::mutex> guard(done_lock);
      ++running;
    }
    try {
      pool.emplace_back([&, index] {
        work(index);
        std::lock_guard<std::mutex> guard(done_lock);
        if (--running == 0) done.notify_one();
      });
    } catch (...) {
      // The system refused a thread: the ones already started share the items.
      std::lock_guard<std::mutex> guard(done_lock);
      --running;
      break;
    }
  }
  work(0);
  // Poll for the user while the others finish, so a stop is still honoured quickly.
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(done_lock);
      if (done.wait_for(guard, kIdlePoll, [&] { return running == 0; })) break;
    }
    if (stop.load()) continue;
    try {
      host::check_interrupt();
    } catch (...) {
      fail(std::current_exception());
    }
  }
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace parallel
