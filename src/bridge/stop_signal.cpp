// A stop request by signal, for cluster workers: SIGUSR2 sets a flag that the
// next interrupt check of a native call turns into an interrupt. The signal is
// blocked on R's thread and taken by a thread of its own, so it never breaks
// off a read or write of R's (SIGINT would: a message to or from the driver
// cut in two leaves the node out of step for good).
#include <Rinternals.h>
#include <pthread.h>

#include <csignal>
#include <system_error>
#include <thread>

#include "bridge/call_guard.h"
#include "bridge/entry_points.h"
#include "bridge/stop_signal.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) {
  stop_requested = 1;
}

}  // namespace

namespace host {

bool take_stop_request() {
  if (stop_requested == 0) return false;
  stop_requested = 0;
  return true;
}

void clear_stop_request() {
  stop_requested = 0;
}

}  // namespace host

namespace {

// Starts the thread that takes SIGUSR2; on failure the signal and the mask are
// put back and the call fails with the system's reason.
void listen_for_stop() {
  // Threads that exist already may take it: there it only sets the flag.
  struct sigaction action = {}, previous = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, &previous);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  // Threads made from here on (the listener, the pool's helpers) inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread([set]() {
      // This thread takes SIGUSR2 only: R's handlers stay on R's thread.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) stop_requested = 1;
      }
    }).detach();
  } catch (const std::system_error& error) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    sigaction(SIGUSR2, &previous, nullptr);
    host::fatal("cannot start the thread that listens for stop requests: %s", error.what());
  }
}

}  // namespace

extern "C" SEXP corvaneListenForStop() {
  return host::guarded_call([]() {
    static bool listening = false;
    if (!listening) listen_for_stop();
    listening = true;
    return R_NilValue;
  });
}

extern "C" SEXP corvaneHoldInterrupts(SEXP hold_) {
  return host::guarded_call([hold_]() {
    // The signal waits, pending, until it is let through again; meanwhile no
    // read or write of this thread's sees it (it would end one part-way).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(Rf_asLogical(hold_) == TRUE ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
    return R_NilValue;
  });
}
