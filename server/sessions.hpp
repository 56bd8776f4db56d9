// The echo server's sockets: the service socket and one session socket of
// its own for each client address and port, at most max_sessions at once.
// A session socket is connected to its client, so the system hands it that
// client's datagrams alone and drops everyone else's. A session whose client
// has sent to the session's own port is established: the client hears the
// server, since a forger that never sees the answers cannot know that port.
// When all sessions are taken, sessions that are not established give way
// first; within that group, the host that holds the most sessions gives one
// up, so that one host cannot evict everyone.
#pragma once

#include "own_addresses.hpp"

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace echo {

inline constexpr std::size_t max_sessions = 64;

struct session {
    sockaddr_in client;       // whom this session answers, and the only one it hears
    int fd;                   // the session's socket; -1 when the slot is free
    in_port_t port;           // the session socket's own port, in network order
    in_addr address;          // the address it is bound to, which its client asked
    std::uint64_t last_used;  // the tick of its latest datagram
    // Whether its client has sent to the session's port since the session
    // opened, or since an ICMP error last put that in doubt.
    bool established;
    // The tick at which it was first established, 0 before: kept through a
    // doubt, so that an old client keeps its place among established ones.
    std::uint64_t established_tick;
    // Whether its client is on the server's own host (loopback, an address
    // of the host's), which counts as one host however many addresses it uses.
    bool own_host;
    // The last answer sent, as a length and a hash: a reflector that sends
    // each answer back is told from a client that speaks.
    std::size_t answer_length;
    std::uint64_t answer_hash;
};

struct session_table {
    sockaddr_in local;  // the service's address and port
    std::uint64_t tick;
    std::array<session, max_sessions> slots;
    own_addresses own;  // checked only for a service on the wildcard address
};

// Returns a non-blocking socket bound to local (on a port that the system
// picks when local's port is 0), closed at exec, or -1 with errno set.
[[nodiscard]] int open_socket(const sockaddr_in& local);

// Prepares an empty table for the service bound to local.
void init_sessions(session_table& table, const sockaddr_in& local);

// Whether source is one of the server's own sockets, or claims port 0: a
// datagram from there is never answered, since an answer to itself would
// echo for ever. A source is the server's own when its port is the
// service's or a session's and its address is the service's, or, for a
// service on the wildcard address, one of the host's own (own_addresses.hpp).
[[nodiscard]] bool is_own_socket(session_table& table, const sockaddr_in& source);

// Returns the session that answers client. A client without one gets a new
// session, bound to destination, the address that its datagram was sent to
// (the service's address when that is INADDR_ANY or cannot be bound), and
// connected to the client; it starts not established. To make room, a
// session gives way when all are taken, and more of them when the process
// has no descriptor left for the new socket. Returns nullptr with errno set
// when no session can be opened.
[[nodiscard]] session* find_or_open_session(session_table& table, const sockaddr_in& client,
                                            in_addr destination);

// The open session whose socket is fd, or nullptr when none is.
[[nodiscard]] session* find_session_of(session_table& table, int fd);

// Marks the session established by a datagram from its client to the
// session's own port.
void establish_session(session_table& table, session& slot);

// Notes text as the session's last answer.
void remember_answer(session& slot, std::span<const char> text);

// Whether text is the session's last answer, as a reflector sends it back.
[[nodiscard]] bool is_last_answer(const session& slot, std::span<const char> text);

// Closes the session, which frees its slot.
void close_session(session& slot);

// Whether a and b name the same address and port.
[[nodiscard]] bool same_client(const sockaddr_in& a, const sockaddr_in& b);

}  // namespace echo
