// Sources that the echo server never answers, whatever their datagram says.
#pragma once

#include <netinet/in.h>

namespace echo {

// Whether source gets no answer and opens no session: a port below 1024, or
// NFS's 2049, where well-known services live that answer whatever reaches
// them (echo on 7, daytime on 13, chargen on 19, time on 37), so that one
// forged datagram would set the two echoing for ever; or an address that
// no one sends from (0.0.0.0, the limited broadcast, a multicast group),
// which only a forger writes.
[[nodiscard]] bool is_refused_source(const sockaddr_in& source);

}  // namespace echo
