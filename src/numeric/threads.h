// The process-wide thread count and a small runner over numbered items, on helper
// threads kept for the life of the process.
//
// Items are handed out in chunks from one atomic counter, so a slow item never holds
// up the others. The calling thread is worker 0 and the only one that may talk to the
// host: it polls host::check_interrupt() while it works and, once it has nothing left,
// every few milliseconds until the other workers are done. A stop on the calling
// thread (interrupt or fatal error) or an exception in any worker raises the stop
// flag; every worker leaves at its next check, all threads are joined, and only then
// is the first exception rethrown on the calling thread. Helpers sleep between runs
// and are joined at exit or by stop_pool(); a forked child starts its own.
#ifndef CORVANE_NUMERIC_THREADS_H
#define CORVANE_NUMERIC_THREADS_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>

// Threads the parallel passes use; 1 unless set.
int thread_count();
// n >= 1 (smaller values count as 1); returns the previous value.
int set_thread_count(int n);
// The threads worth starting for a pass of `work` units (about one multiply-add
// each): thread_count() at most, and no more than one per work_per_thread()
// units, since starting and joining a thread costs about that much. Passes are
// bit-identical for any thread count, so this changes only their speed.
int threads_for_work(std::int64_t work);
// Units per thread, 2^17 unless set; tests set 1 so that small inputs still run
// on every thread. Returns the previous value; values below 1 count as 1.
std::int64_t work_per_thread();
std::int64_t set_work_per_thread(std::int64_t units);

namespace parallel {

// Thrown inside a worker whose run was asked to stop; the runner swallows it.
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "stopped"; }
};

// What a body knows about the thread running it.
class Worker {
 public:
  Worker(int index, const std::atomic<bool>* stop) : index_(index), stop_(stop) {}
  // 0 for the calling thread.
  int index() const { return index_; }
  // The calling thread polls the host (which may throw host::Interrupted or
  // host::FatalError), unless it is itself a helper (a run inside a run); every
  // thread throws Stopped once the run must end.
  void check() const;

 private:
  int index_;
  const std::atomic<bool>* stop_;
};

// Calls body(worker, item) once for every item in [0, n_items) on up to `threads`
// threads (one when threads <= 1: then everything runs on the calling thread, in
// order). Items are taken `chunk` at a time in increasing order by each thread.
void run(int n_items, int threads, int chunk, const std::function<void(const Worker&, int)>& body);

// Joins the helper threads (before the library is unloaded); the next run
// starts them again.
void stop_pool();

}  // namespace parallel

#endif
