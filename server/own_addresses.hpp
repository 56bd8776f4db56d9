// Which IPv4 addresses are the host's own, as a server on the wildcard
// address tells its own sockets from remote clients on the same port
// numbers. An address is the host's when a fresh socket can be bound to it:
// that takes in addresses on no interface, such as those of a local route
// (`ip route add local 10.0.0.0/24 dev lo`), which no interface list shows.
// Where binding cannot tell (any address binds under ip_nonlocal_bind, or
// no socket can be opened), the interfaces' addresses decide instead.
#pragma once

#include "fixed_array.hpp"
#include "host_addresses.hpp"
#include "key_index.hpp"
#include "session_rules.hpp"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace echo {

// The addresses whose verdict is kept, as many as the sessions' hosts can
// be; beyond them the verdict kept longest goes.
inline constexpr std::size_t max_address_verdicts = max_sessions;

struct address_verdict {
    in_addr_t address;        // in network order
    bool own;                 // whether it is the host's
    std::int64_t checked_ms;  // on the monotonic clock
};

struct own_addresses {
    own_addresses();
    // The index refers to the verdicts' own array.
    own_addresses(const own_addresses&) = delete;
    own_addresses& operator=(const own_addresses&) = delete;
    own_addresses(own_addresses&&) = delete;
    own_addresses& operator=(own_addresses&&) = delete;
    ~own_addresses() = default;

    struct address_of {
        const own_addresses* own;
        std::uint64_t operator()(std::uint32_t value) const { return own->verdicts[value].address; }
    };

    fixed_array<address_verdict> verdicts;
    key_index<address_of> index;  // each verdict by its address
    std::size_t verdict_count = 0;
    std::size_t next_to_go = 0;  // once every place is taken, in the order they were taken
    // Whether binding tells the host's addresses from others: a documentation
    // address, which no host holds, did not bind when last tried.
    bool binding_tells = false;
    std::int64_t binding_checked_ms = 0;
    host_addresses hosts{};  // where binding does not tell
};

// Makes room in own for every verdict, none yet, and finds out whether
// binding tells; returns 0, or -1 with errno set when there is no memory.
[[nodiscard]] int init_own_addresses(own_addresses& own);

// Whether address may be one of the host's own: the loopback network, the
// unspecified address (which reaches the host itself), or an address that
// binds. Each verdict is kept for a second, so that an address added or
// removed since is noticed, while a remote client that sends one datagram
// after another costs no check for each.
[[nodiscard]] bool is_own_address(own_addresses& own, in_addr address);

// Whether a fresh socket can still be bound to address, one of the host's
// when a session took it: false only when the system says that it is not
// the host's any more, so that a probe that tells nothing (no descriptor
// left) keeps the session as it is.
[[nodiscard]] bool still_holds_address(in_addr address);

}  // namespace echo
