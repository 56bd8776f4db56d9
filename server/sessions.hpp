// The echo server's sockets: the service socket and one session socket of
// its own for each client address and port, at most max_sessions at once,
// the least recently used giving way.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace echo {

inline constexpr std::size_t max_sessions = 64;

struct session {
    sockaddr_in client;       // whom this session answers
    int fd;                   // the session's socket; -1 when the slot is free
    in_port_t port;           // the session socket's own port, in network order
    std::uint64_t last_used;  // the tick of its latest datagram
};

struct session_table {
    sockaddr_in local;  // the service's address and port; session sockets bind to the address
    std::uint64_t tick;
    std::array<session, max_sessions> slots;
};

// Returns a non-blocking socket bound to local (on a port that the system
// picks when local's port is 0), closed at exec, or -1 with errno set.
[[nodiscard]] int open_socket(const sockaddr_in& local);

// Prepares an empty table for the service bound to local.
void init_sessions(session_table& table, const sockaddr_in& local);

// Whether source is one of the server's own sockets (the service or a
// session, on the service's address) or claims port 0: a datagram from
// there is never answered, since an answer to itself would echo forever.
[[nodiscard]] bool is_own_socket(const session_table& table, const sockaddr_in& source);

// Returns the socket that answers client. A client without a session gets a
// new one; to make room, the least recently used session is closed when all
// are taken, and more of them when the process has no descriptor left for
// the new socket. Returns -1 with errno set when no socket can be opened.
[[nodiscard]] int find_or_open_session(session_table& table, const sockaddr_in& client);

}  // namespace echo
