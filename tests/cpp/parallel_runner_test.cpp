#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/host_io.h"
#include "host_capture.h"
#include "numeric/threads.h"

namespace {

struct RunShape {
  int items, threads, chunk;
};

class RunnerCoverage : public testing::TestWithParam<RunShape> {};

// Keeps an item busy long enough for other threads to take work or see a stop; with empty bodies
// one thread could finish everything first.
void pause_briefly() {
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace

TEST(ThreadCount, StartsAtOneAndReturnsThePreviousValue) {
  // Holds only if nothing earlier in the process has changed the count, which is why the last call
  // puts it back to 1.
  EXPECT_EQ(thread_count(), 1);
  EXPECT_EQ(set_thread_count(3), 1);
  EXPECT_EQ(set_thread_count(0), 3);  // below one counts as one
  EXPECT_EQ(thread_count(), 1);
  EXPECT_EQ(set_thread_count(1), 1);
}

TEST_P(RunnerCoverage, EveryItemRunsOnceAndEachThreadTakesItsItemsInOrder) {
  const RunShape shape = GetParam();
  std::vector<std::atomic<int>> runs(static_cast<size_t>(shape.items));
  // One slot for each worker index, and at least one, because a thread count of 0 still runs on
  // worker 0.
  std::vector<std::vector<int>> taken(static_cast<size_t>(std::max(shape.threads, 1)));
  parallel::run(shape.items, shape.threads, shape.chunk,
                [&](const parallel::Worker& worker, int item) {
                  ++runs[item];
                  // Needs no lock: each thread appends only to the vector of its own index, and
                  // the outer vector never changes size.
                  taken[worker.index()].push_back(item);
                });
  for (int item = 0; item < shape.items; ++item) EXPECT_EQ(runs[item].load(), 1) << item;
  for (const std::vector<int>& items : taken) {
    for (size_t i = 1; i < items.size(); ++i) EXPECT_LT(items[i - 1], items[i]);
  }
  if (shape.threads <= 1) {
    EXPECT_EQ(taken[0].size(), static_cast<size_t>(shape.items));
  }
}

// The shapes cover no items, fewer items than threads, a chunk larger than the whole job (5 items,
// chunk 8), a short last chunk (100 = 14 * 7 + 2) and a thread count of 0.
INSTANTIATE_TEST_SUITE_P(Shapes, RunnerCoverage,
                         testing::Values(RunShape{0, 4, 1}, RunShape{1, 4, 1}, RunShape{7, 1, 3},
                                         RunShape{100, 2, 1}, RunShape{100, 4, 7},
                                         RunShape{5, 4, 8}, RunShape{33, 0, 2}));

TEST(Runner, AWorkerExceptionStopsTheOthersAndReachesTheCaller) {
  for (int threads : {2, 4}) {
    std::atomic<int> started{0};
    EXPECT_THROW(parallel::run(400, threads, 1,
                               [&](const parallel::Worker& worker, int item) {
                                 // Counted before check(), so items that are cut short by the stop
                                 // are included and the bound below is on the strict side.
                                 ++started;
                                 worker.check();
                                 // The caller must receive this error and not the
                                 // parallel::Stopped that check() throws on the other threads.
                                 if (item == 3) throw std::runtime_error("item 3");
                                 pause_briefly();
                               }),
                 std::runtime_error);
    // The stop flag ends the run long before the 400 items are through.
    EXPECT_LT(started.load(), 400) << threads;
  }
}

TEST(Runner, AnInterruptOnTheCallingThreadStopsEveryThreadAndTheNextRunWorks) {
  for (int threads : {2, 4}) {
    std::atomic<int> done{0};
    host_capture::interrupt_after(5);
    EXPECT_THROW(parallel::run(2000, threads, 1,
                               [&](const parallel::Worker& worker, int) {
                                 worker.check();
                                 pause_briefly();
                                 ++done;
                               }),
                 host::Interrupted);
    // Disarms the interrupt, which would otherwise be able to hit the second run. That run then
    // shows that no stop state is left over from the first.
    host_capture::interrupt_after(-1);
    EXPECT_LT(done.load(), 2000);

    std::atomic<int> again{0};
    parallel::run(2000, threads, 1, [&](const parallel::Worker& worker, int) {
      worker.check();
      ++again;
    });
    EXPECT_EQ(again.load(), 2000);
  }
}

TEST(Runner, TheCallingThreadKeepsPollingWhileOnlyHelpersWork) {
  // The calling thread finishes its items at once; a helper's item would run for
  // ten seconds unless the caller, polling while it waits, sees the interrupt.
  std::atomic<bool> helper_busy{false};
  std::atomic<bool> helper_stopped_early{false};
  host_capture::interrupt_after(2);
  EXPECT_THROW(parallel::run(2, 2, 1,
                             [&](const parallel::Worker& worker, int) {
                               if (worker.index() == 0) {
                                 // Holds the caller on its item until the helper has the other
                                 // one; returning sooner would let the caller take both. The wait
                                 // is bounded at about two seconds, so a helper that never starts
                                 // cannot hang the test.
                                 for (int i = 0; i < 10000 && !helper_busy; ++i) pause_briefly();
                                 return;
                               }
                               helper_busy = true;
                               for (int i = 0; i < 10000; ++i) {
                                 try {
                                   worker.check();
                                 } catch (const parallel::Stopped&) {
                                   helper_stopped_early = true;
                                   // Caught only to record it: the exception has to travel on so
                                   // that the runner ends this helper's work.
                                   throw;
                                 }
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                               }
                             }),
               host::Interrupted);
  host_capture::interrupt_after(-1);
  EXPECT_TRUE(helper_stopped_early.load());
}

TEST(Runner, AFatalErrorOnTheCallingThreadIsRethrownAfterTheJoin) {
  std::atomic<int> helpers_done{0};
  try {
    parallel::run(400, 4, 1, [&](const parallel::Worker& worker, int) {
      // Only worker 0 raises the error; the helpers learn of it through check(), so fewer than 400
      // items are completed.
      if (worker.index() == 0) host::fatal("Stopped by %s.", "the test");
      worker.check();
      pause_briefly();
      ++helpers_done;
    });
    FAIL() << "no error";
  } catch (const host::FatalError& e) {
    EXPECT_STREQ(e.what(), "Stopped by the test.");
  }
  EXPECT_LT(helpers_done.load(), 400);
}

TEST(Pool, HelpersAreKeptFromOneRunToTheNext) {
  // A helper marks its own thread; a new thread starts unmarked.
  static thread_local bool marked = false;
  // Returns the number of items helpers ran and how many of those ran on a thread already marked.
  // The mark is read before it is set, so a thread's first item in a marking run does not count as
  // marked.
  auto run_counting = [](bool mark) {
    std::atomic<int> helper_items{0}, marked_items{0};
    parallel::run(64, 4, 1, [&](const parallel::Worker& worker, int) {
      pause_briefly();
      if (worker.index() == 0) return;
      ++helper_items;
      if (marked) ++marked_items;
      if (mark) marked = true;
    });
    return std::make_pair(helper_items.load(), marked_items.load());
  };
  run_counting(true);
  const auto again = run_counting(false);
  // Without any helper items the comparison below would be 0 == 0 and prove nothing.
  ASSERT_GT(again.first, 0);
  EXPECT_EQ(again.second, again.first);
  // Ends the pooled threads, so the next run has to start new ones, whose thread_local mark is
  // false again.
  parallel::stop_pool();
  const auto fresh = run_counting(false);
  ASSERT_GT(fresh.first, 0);
  EXPECT_EQ(fresh.second, 0);
}

TEST(Pool, ARunInsideARunWorksOnItsOwnThread) {
  std::atomic<int> inner{0};
  parallel::run(8, 4, 1, [&](const parallel::Worker&, int) {
    const std::thread::id outer = std::this_thread::get_id();
    // Asks for four threads but must stay on worker 0 of the same thread: the helpers may all be
    // busy with outer items, and waiting for them could deadlock. The total is 8 * 10 = 80.
    parallel::run(10, 4, 1, [&](const parallel::Worker& worker, int) {
      EXPECT_EQ(worker.index(), 0);
      EXPECT_EQ(std::this_thread::get_id(), outer);
      ++inner;
    });
  });
  EXPECT_EQ(inner.load(), 80);
}

// Only the thread that called in may talk to the host (R, in the package): the
// test host fails a call from any other thread.
TEST(HostThread, ACallOfTheHostFromAnotherThreadFails) {
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([] { host::print("x"); }).join(),
                                         "host::print called from a helper thread");
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([] { host::check_interrupt(); }).join(),
                                         "host::check_interrupt called from a helper thread");
}

// The worker 0 of a run inside a run on a helper is that helper, not the
// calling thread: its checks must not poll the host.
TEST(Pool, ARunInsideARunOnAHelperLeavesTheHostAlone) {
  std::atomic<int> on_helpers{0}, checks{0};
  parallel::run(8, 4, 1, [&](const parallel::Worker& outer, int) {
    // The calling thread waits for a helper to take an item: on a loaded machine
    // it could otherwise run all eight itself and leave nothing to test.
    if (outer.index() != 0) {
      ++on_helpers;
    } else {
      for (int i = 0; i < 10000 && on_helpers.load() == 0; ++i) pause_briefly();
    }
    parallel::run(10, 4, 1, [&](const parallel::Worker& worker, int) {
      worker.check();
      ++checks;
    });
  });
  ASSERT_GT(on_helpers.load(), 0);
  EXPECT_EQ(checks.load(), 80);
}

TEST(Pool, AForkedChildRunsOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a child forked from a threaded process once it starts a thread.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  std::atomic<int> before{0};
  parallel::run(100, 4, 1, [&](const parallel::Worker&, int) { ++before; });
  ASSERT_EQ(before.load(), 100);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's helpers do not exist here: a run that waited for them would hang.
    std::atomic<int> items{0};
    std::atomic<bool> helped{false};
    parallel::run(400, 4, 1, [&](const parallel::Worker& worker, int) {
      if (worker.index() != 0) helped = true;
      pause_briefly();
      ++items;
    });
    _exit(items.load() == 400 && helped.load() ? 0 : 1);
  }
  int status = 0;
  for (int waited = 0; waited < 200; ++waited) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child's run hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
