// Every rule of the echo server's session table, over plain data and a
// clock that the caller passes in: which session gives way to a newcomer,
// what a datagram on a session's own port does, what an ICMP error does,
// which sources are never answered and how many sessions the descriptors
// allow. Nothing here opens, reads or closes a socket; the socket code
// (sessions.cpp, echo_server.cpp) asks and carries out the answer, so a
// change of policy touches this file and its table of cases alone.
//
// Addresses and ports are in network order, as the sockets give them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace echo {

// The most sessions that the table holds, each with a socket of its own.
inline constexpr std::size_t max_sessions = 4096;

// Descriptors that the server keeps beside its sessions: standard input,
// output and error, the service socket, the readiness wait, and two that
// are open only for a moment (the bind probe that tells whether an address
// is the host's, and the link to the kernel's interface list).
inline constexpr std::uint64_t reserved_descriptors = 7;

// A time on the server's clock: a count of the table's events, so that two
// events are never at the same tick in the server. The rules accept equal
// ticks all the same (ties are broken by the order of opening).
using tick = std::uint64_t;

// What a datagram's payload is known by, to tell an answer that comes back
// from a client that speaks.
struct fingerprint {
    std::size_t length;
    std::uint64_t hash;
};

// A client's host, for counting sessions by host: the server's own host is
// one whatever address it sends from; any other host is one address.
using host_id = std::uint64_t;
inline constexpr host_id own_host = host_id{1} << 32;

[[nodiscard]] host_id host_of(std::uint32_t address, bool own_host_address);

// A session as the rules see it.
struct standing {
    std::uint64_t opened;  // unique, in the order that sessions opened
    host_id host;
    tick last_used;  // its latest datagram that counts as a use
    // Whether its client has sent to the session's own port since the
    // session opened, or since an ICMP error last put that in doubt.
    bool established;
    // When it was first established, 0 before: kept through a doubt, so
    // that an old client keeps its place among established ones.
    tick established_at;
    fingerprint last_answer;  // length 0 and hash 0 before the first answer
};

// Returns the standing of a session opened at now by a client of host.
[[nodiscard]] standing open_standing(std::uint64_t opened, host_id host, tick now);

// --- Who gives way -------------------------------------------------------
//
// When every session is taken, sessions that are not established give way
// first, and established ones only when every session is. Within that
// group, the host that holds the most sessions of the group gives one up,
// so that one host sending from many ports cannot push out the others. Of
// that host's sessions, one that is not established goes by least recent
// use; an established one by the latest establishment, which a forger's
// sweep reaches after the real client that it copies. Between hosts of
// equal count the session that would go first of either goes. Equal ticks
// go to the session opened first when not established, and to the one
// opened last when established.

enum class give_way_group : std::uint8_t { not_established = 0, established = 1 };
inline constexpr std::size_t give_way_groups = 2;

// Where a session stands in the order of giving way within its group and
// host: the smaller order, then the smaller tie, goes first.
struct give_way_rank {
    give_way_group group;
    host_id host;
    std::uint64_t order;
    std::uint64_t tie;

    friend bool operator==(const give_way_rank&, const give_way_rank&) = default;
};

[[nodiscard]] give_way_rank rank_of(const standing& session);

// A host's bid to give way within one group: how many sessions of the
// group it holds, and the rank of the one of them that would go first.
struct host_candidate {
    std::size_t sessions;
    give_way_rank first;
};

// Whether host a gives up a session before host b: the lower group, then
// the more sessions, then the first to go of the two.
[[nodiscard]] bool gives_way_before(const host_candidate& a, const host_candidate& b);

// Whether session a goes before session b of one group and host.
[[nodiscard]] bool goes_before(const give_way_rank& a, const give_way_rank& b);

// --- Datagrams -----------------------------------------------------------

// What a datagram that reaches a session socket is.
enum class session_datagram {
    stranger,  // not from the session's client: it came before the connect
    echo,      // the session's last answer, byte for byte, as a reflector sends it back
    speech,    // anything else from the client
};

[[nodiscard]] session_datagram classify_session_datagram(const standing& session, bool from_client,
                                                         const fingerprint& payload);

// Whether a datagram of this kind is answered.
[[nodiscard]] bool is_answered(session_datagram kind);

// The standing after a datagram on the session's own port at now: speech
// establishes the session and counts as its use; an echo neither, so that
// a loop with a reflector never establishes and gives way first.
[[nodiscard]] standing after_session_datagram(standing session, session_datagram kind, tick now);

// The standing after a datagram from its client to the service port at now:
// it counts as a use, and establishes nothing, as anyone can send it.
[[nodiscard]] standing after_service_datagram(standing session, tick now);

// The standing once an answer with this fingerprint has been sent.
[[nodiscard]] standing after_answer(standing session, const fingerprint& answer);

// --- ICMP errors and failed answers ----------------------------------------

// What a failed call on a session socket says.
enum class socket_error {
    refused,       // ECONNREFUSED: an ICMP port unreachable, which anyone can forge
    unreachable,   // EHOSTUNREACH, ENETUNREACH: a host or network closed to it, as forgeable
    address_gone,  // EADDRNOTAVAIL, EINVAL: the session's own address or route has gone
    passing,       // anything else: a full send buffer, nothing to read
};

[[nodiscard]] socket_error classify_error(int error_number);

// Where the error was met: on reading the session socket (an error that
// an earlier answer met, kept by the socket until read), or on sending an
// answer.
enum class error_path { reading, answering };

enum class error_action {
    keep,    // the session stays; an answer that met the error is dropped
    close,   // the session closes, so that its slot is free
    reopen,  // the session closes and a new one sends the answer once more
};

struct error_verdict {
    standing after;
    error_action action;
};

// What an error does to a session. A forged error must not cost a client
// that hears the server more than one answer: an established session stays,
// but no longer established, so that it gives way first from now on, as one
// whose client has gone must; its client's next datagram establishes it
// again. A session that is not established closes on a refusal when read,
// so that forged newcomers' slots come free, and an answer that it cannot
// send for an ICMP error is sent once more from a new session: the client
// that sent this datagram is there. An answer whose address has gone is
// sent from a new session as well.
[[nodiscard]] error_verdict judge_error(const standing& session, error_path path, socket_error error);

// --- Sources -------------------------------------------------------------

// Whether a datagram from address and port gets no answer and opens no
// session: a port below 1024, or NFS's 2049, where well-known services live
// that answer whatever reaches them (echo on 7, daytime on 13, chargen on
// 19, time on 37), so that one forged datagram would set the two echoing
// for ever; or an address that no one sends from (0.0.0.0, the limited
// broadcast, a multicast group), which only a forger writes.
[[nodiscard]] bool is_refused_source(std::uint32_t address, std::uint16_t port);

// Whether a source that is not refused is one of the server's own sockets,
// which only a forger writes and an answer to which would echo for ever:
// its port is the service's or a session's, and its address is the
// server's. The address costs a check (a bind probe), so it is asked of
// address_is_servers only when the port is the server's.
template <class AddressCheck>
[[nodiscard]] bool is_own_source(bool port_is_servers, AddressCheck&& address_is_servers)
{
    return port_is_servers && address_is_servers();
}

// --- Descriptors -----------------------------------------------------------

// The soft descriptor limit that the server sets at start: enough for a
// full table beside its reserve where the hard limit allows (unlimited
// stands for a hard limit without a bound), and never below soft_limit,
// the one that it was given.
[[nodiscard]] std::uint64_t wanted_descriptor_limit(std::uint64_t soft_limit, std::uint64_t hard_limit,
                                                    bool unlimited);

// How many sessions a descriptor limit leaves room for beside the reserve,
// at most max_sessions and at least one: whether even that one can be
// opened is for the socket that the server tries at start to tell.
[[nodiscard]] std::size_t sessions_for_limit(std::uint64_t soft_limit);

}  // namespace echo
