#include "numeric/threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "host/host_io.h"

namespace {

std::atomic<int> configured_threads{1};
std::atomic<std::int64_t> configured_work_per_thread{std::int64_t{1} << 17};

// How often the calling thread polls the host while only others still work.
constexpr auto kIdlePoll = std::chrono::milliseconds(5);

// Set on the pool's helpers: the worker 0 of a run inside a run there is a
// helper too and must leave the host alone.
thread_local bool on_helper = false;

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
  if (index_ == 0 && !on_helper) host::check_interrupt();
}

namespace {

// One run's work, shared by the calling thread and the helpers taking part.
struct Job {
  int n_items = 0;
  int chunk = 1;
  int helpers = 0;  // helpers 1..helpers take part
  const std::function<void(const Worker&, int)>* body = nullptr;
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  std::exception_ptr failure;

  void fail(std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> guard(failure_lock);
      if (!failure) failure = error;
    }
    stop.store(true);
  }

  void work(int index) {
    const Worker self(index, &stop);
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const int first = next.fetch_add(chunk);
        if (first >= n_items) break;
        const int last = std::min(first + chunk, n_items);
        for (int item = first; item < last; ++item) (*body)(self, item);
      }
    } catch (const Stopped&) {
      // Another thread failed first; its exception is the one reported.
    } catch (...) {
      fail(std::current_exception());
    }
  }
};

// Helper threads kept for the life of the process: starting and joining them
// for every pass cost more than a short pass's work. They sleep on a condition
// variable between runs, so an idle pool costs no CPU. One run at a time owns
// the pool; a run that finds it taken (a nested or concurrent run) works on its
// own thread instead, which changes only its speed.
class Pool {
 public:
  ~Pool() { shut_down(); }

  // Runs the job on the calling thread and up to `wanted - 1` helpers.
  void run(Job& job, int wanted);
  bool try_acquire() { return !busy_.exchange(true); }
  void release() { busy_.store(false); }
  void shut_down();

 private:
  void serve(int index);
  // Helpers there are, after trying to have at least `count`.
  int grow(int count);

  std::atomic<bool> busy_{false};
  std::mutex lock_;
  std::condition_variable wake_;  // a new job, or shutting down
  std::condition_variable done_;  // the last helper of a job finished
  std::vector<std::thread> threads_;
  Job* job_ = nullptr;
  std::uint64_t generation_ = 0;
  int running_ = 0;  // helpers still in the current job
  bool closing_ = false;
};

void Pool::serve(int index) {
  std::uint64_t seen = 0;
  for (;;) {
    Job* job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [&] { return closing_ || generation_ != seen; });
      if (closing_) return;
      seen = generation_;
      job = job_;
      if (job == nullptr || index > job->helpers) continue;
    }
    job->work(index);
    std::lock_guard<std::mutex> guard(lock_);
    if (--running_ == 0) done_.notify_one();
  }
}

int Pool::grow(int count) {
  while (static_cast<int>(threads_.size()) < count) {
    const int index = static_cast<int>(threads_.size()) + 1;
    try {
      threads_.emplace_back([this, index] {
        // Signals are the calling thread's: a handler of the host's run on a
        // helper would act on state it does not own.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        on_helper = true;
        serve(index);
      });
    } catch (...) {
      break;  // the system refused a thread: the ones there share the items
    }
  }
  return static_cast<int>(threads_.size());
}

void Pool::run(Job& job, int wanted) {
  job.helpers = std::min(wanted - 1, grow(wanted - 1));
  {
    std::lock_guard<std::mutex> guard(lock_);
    job_ = &job;
    running_ = job.helpers;
    ++generation_;
  }
  wake_.notify_all();
  job.work(0);
  // Poll for the user while the others finish, so a stop is still honoured quickly.
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      if (done_.wait_for(guard, kIdlePoll, [&] { return running_ == 0; })) {
        job_ = nullptr;
        break;
      }
    }
    if (job.stop.load()) continue;
    try {
      host::check_interrupt();
    } catch (...) {
      job.fail(std::current_exception());
    }
  }
}

void Pool::shut_down() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
  std::lock_guard<std::mutex> guard(lock_);
  closing_ = false;
}

std::mutex pool_lock;
Pool* pool = nullptr;
pid_t pool_owner = 0;

// The pool of this process. A child made by fork() has none of the parent's
// threads and may have inherited a locked mutex: it gets a pool of its own, and
// the parent's copy is left alone, never used or destroyed.
Pool& process_pool() {
  std::lock_guard<std::mutex> guard(pool_lock);
  const pid_t self = getpid();
  if (pool == nullptr || pool_owner != self) {
    pool = new Pool();
    pool_owner = self;
  }
  return *pool;
}

// Joins the helpers when the process exits, before the code they run is gone.
struct PoolCloser {
  ~PoolCloser() { stop_pool(); }
} pool_closer;

}  // namespace

void stop_pool() {
  std::lock_guard<std::mutex> guard(pool_lock);
  if (pool != nullptr && pool_owner == getpid()) pool->shut_down();
}

void run(int n_items, int threads, int chunk, const std::function<void(const Worker&, int)>& body) {
  if (n_items <= 0) return;
  chunk = std::max(chunk, 1);
  const int wanted = std::min(std::max(threads, 1), (n_items + chunk - 1) / chunk);
  Job job;
  job.n_items = n_items;
  job.chunk = chunk;
  job.body = &body;
  Pool* shared = wanted > 1 ? &process_pool() : nullptr;
  if (shared == nullptr || !shared->try_acquire()) {
    const Worker self(0, &job.stop);
    for (int item = 0; item < n_items; ++item) body(self, item);
    return;
  }
  struct Release {
    Pool* pool;
    ~Release() { pool->release(); }
  } release{shared};
  shared->run(job, wanted);
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace parallel
