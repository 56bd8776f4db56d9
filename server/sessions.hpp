// The echo server's sessions: one socket of its own for each client address
// and port, at most max_sessions at once, the least recently used giving way.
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
    std::uint64_t last_used;  // the tick of its latest datagram
};

struct session_table {
    sockaddr_in local;  // the address that session sockets bind to
    std::uint64_t tick;
    std::array<session, max_sessions> slots;
};

// Prepares an empty table whose session sockets bind to local's address.
void init_sessions(session_table& table, const sockaddr_in& local);

// Returns the socket that answers client, opening a session for it when it
// has none (closing the least recently used one when all are taken), or -1
// when no socket can be opened (errno set).
[[nodiscard]] int find_session(session_table& table, const sockaddr_in& client);

// Closes every session socket.
void close_sessions(session_table& table);

}  // namespace echo
