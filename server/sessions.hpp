// The echo server's sockets: the service socket and one session socket of
// its own for each client address and port, at most the table's capacity
// at once. A session socket is connected to its client, so the system hands
// it that client's datagrams alone and drops everyone else's. Who gives way
// when the table is full, and what a datagram or an error does to a
// session, are the rules' (session_rules.hpp); this table opens, watches
// and closes the sockets that carry the rules out.
#pragma once

#include "fixed_array.hpp"
#include "own_addresses.hpp"
#include "readiness.hpp"
#include "session_book.hpp"
#include "session_rules.hpp"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace echo {

struct session {
    sockaddr_in client;  // whom this session answers, and the only one it hears
    int fd;              // the session's socket; -1 when the slot is free
    in_port_t port;      // the session socket's own port, in network order
    in_addr address;     // the address it is bound to, which its client asked
    // Counts the sessions that have held this slot, so that a token of the
    // wait that names a closed session is not taken for the next one.
    std::uint32_t generation;
};

struct session_table {
    // A table for the service bound to local, whose socket is service_fd;
    // open_table makes its room.
    session_table(const sockaddr_in& local, int service_fd);

    sockaddr_in local;  // the service's address and port
    int service_fd;
    tick now = 0;              // counts the table's events: the rules' order
    milliseconds now_ms = 0;   // the monotonic clock as the latest wake read it
    std::uint64_t opened = 0;  // sessions opened so far
    session_book book;
    fixed_array<session> slots;          // by the book's slot
    fixed_array<answer_memory> answers;  // each session's recent answers, by slot
    readiness waits;
    own_addresses own;  // checked only for a service on the wildcard address
};

// The monotonic clock, which the table reads once for each wake.
[[nodiscard]] milliseconds read_clock();

// Whether the session at index still holds its address, one of the host's
// when it opened (own_addresses.hpp): a session on the wildcard address
// always does.
[[nodiscard]] bool holds_its_address(const session_table& table, std::size_t index);

// The token under which the wait hands back the service socket.
[[nodiscard]] wait_token service_token(const session_table& table);

// Returns a non-blocking socket bound to local (on a port that the system
// picks when local's port is 0), closed at exec, or -1 with errno set.
[[nodiscard]] int open_socket(const sockaddr_in& local);

// Makes room in the table for capacity sessions, at least one, and
// prepares its wait with the service socket in it and, for a service on the
// wildcard address, the host's own addresses; seed varies the book's hashes
// from run to run. Returns 0, or -1 with errno set.
[[nodiscard]] int open_table(session_table& table, std::size_t capacity, std::uint64_t seed);

// Whether source is one of the server's own sockets: a datagram from there
// is never answered, since an answer to itself would echo for ever. A
// source is the server's own when its port is the service's or a
// session's and its address is the service's, or, for a service on the
// wildcard address, one of the host's own (own_addresses.hpp).
[[nodiscard]] bool is_own_socket(session_table& table, const sockaddr_in& source);

// Returns the slot of the session that answers client, its datagram to
// the service port counted as a use. A client without one gets a new
// session, bound to destination, the address that its datagram was sent to
// (the service's address when that is INADDR_ANY or cannot be bound), and
// connected to the client; it starts not established. To make room, a
// session gives way when all are taken, and more of them when the process
// has no descriptor left for the new socket. Returns session_book::none
// with errno set when no session can be opened.
[[nodiscard]] std::size_t find_or_open_session(session_table& table, const sockaddr_in& client,
                                               in_addr destination);

// The slot of the open session that the wait's token names, or
// session_book::none when it has closed since.
[[nodiscard]] std::size_t find_session_of(const session_table& table, wait_token token);

// Closes the session at index, which frees its slot.
void close_session(session_table& table, std::size_t index);

// Whether a and b name the same address and port.
[[nodiscard]] bool same_client(const sockaddr_in& a, const sockaddr_in& b);

}  // namespace echo
