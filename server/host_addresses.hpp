// The addresses of the host's interfaces (getifaddrs), as the echo server
// tells its own sockets from remote clients where binding cannot tell it
// (see own_addresses.hpp).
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

// Prepares hosts with the addresses of the host's interfaces as they are
// at now_ms, a time on the monotonic clock.
void init_host_addresses(host_addresses& hosts, std::int64_t now_ms);

// Whether address may be an interface's address: it is in the list, or the
// list is incomplete. An address not in the list makes the list be looked
// up again, at most once a second, so that one added since is found without
// a lookup for every datagram of a remote client.
[[nodiscard]] bool is_listed_address(host_addresses& hosts, in_addr address, std::int64_t now_ms);

}  // namespace echo
