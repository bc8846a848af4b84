// corvaneNoDelay: Nagle's algorithm off on this process's TCP sockets with a
// given peer (or local) port. A message of a few kilobytes to or from a
// cluster node leaves in several 4 KiB writes (R's serialisation buffer); with
// Nagle's algorithm the second write waits for the acknowledgement of the
// first, which the other side delays (40 ms on Linux), so every such message
// took 40 ms more than its transfer. The classifier step on the workers
// exchanges two such messages per cutting-plane iteration.
#include <Rinternals.h>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "bridge/call_guard.h"
#include "bridge/entry_points.h"
#include "bridge/r_convert.h"

namespace {

int no_delay_to(int port, bool local) {
  int count = 0;
#if !defined(_WIN32)
  const long open_max = sysconf(_SC_OPEN_MAX);
  const int last = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
  for (int fd = 0; fd < last; ++fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    // Connected; the local end's port instead where asked.
    if (local && getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    int peer_port = -1;
    if (peer.ss_family == AF_INET)
      peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    else if (peer.ss_family == AF_INET6)
      peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    if (peer_port != port) continue;
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++count;
  }
#else
  (void)port;
  (void)local;
#endif
  return count;
}

}  // namespace

extern "C" SEXP corvaneNoDelay(SEXP port_, SEXP local_) {
  return host::guarded_call([&]() {
    const int port = integer_arg(port_, "port_ must be a length 1 Integer.");
    return Rf_ScalarInteger(no_delay_to(port, Rf_asLogical(local_) == TRUE));
  });
}
