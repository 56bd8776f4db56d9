// The host's own IPv4 addresses, as the echo server tells its own sockets
// from remote clients that happen to use the same port numbers.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace echo {

// Enough for any ordinary host; a host with more is handled as one whose
// addresses are unknown.
inline constexpr std::size_t max_host_addresses = 256;

struct host_addresses {
    std::array<in_addr_t, max_host_addresses> list;  // in network order
    std::size_t count;
    // Whether list holds every address of the host; when it does not (no
    // interface list on this system, a failed lookup, too many addresses),
    // every address may be the host's own.
    bool complete;
    std::int64_t looked_up_ms;  // on the monotonic clock; the lookups are at most once a second
};

// Prepares hosts with the addresses of the host's interfaces as they are now.
void init_host_addresses(host_addresses& hosts);

// Whether address may be one of the host's own: the loopback network, the
// unspecified address (which reaches the host itself), or an interface's
// address. An address not in the list makes the list be looked up again,
// at most once a second, so that one added since is found without a lookup
// for every datagram of a remote client.
[[nodiscard]] bool is_host_address(host_addresses& hosts, in_addr address);

}  // namespace echo
