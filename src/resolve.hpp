// The host lookup that the client and the echo server share.
#pragma once

#include <netinet/in.h>

namespace udp {

// Looks host up as a name with IPv4 addresses and sets address to the first.
// Returns 0, else the resolver's own code (an EAI_ value; for EAI_SYSTEM,
// errno tells the cause, and is 0 when the resolver left it unset).
[[nodiscard]] int lookup_host(const char* host, in_addr& address);

}  // namespace udp
