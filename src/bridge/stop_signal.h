// The stop request a worker's driver sends by signal (see stop_signal.cpp).
#ifndef CORVANE_BRIDGE_STOP_SIGNAL_H
#define CORVANE_BRIDGE_STOP_SIGNAL_H

namespace host {

// True once after a stop signal arrived; the request is then spent.
bool take_stop_request();
// Forgets a request that arrived after the work it was meant for had ended.
void clear_stop_request();

}  // namespace host

#endif
