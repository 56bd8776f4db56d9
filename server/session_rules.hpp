// Every rule of the echo server's session table, over plain data and
// clocks that the caller passes in: which session gives way to a newcomer,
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

// The order of the table's events: a count of them, so that two events are
// never at the same tick in the server. The rules accept equal ticks all
// the same (ties are broken by the order of opening).
using tick = std::uint64_t;

// A time on the monotonic clock, for what lasts: how long a client has been
// silent, how recent an answer is, how many echoes a second go back.
using milliseconds = std::int64_t;

// An established session whose client has not been heard on the session's
// own port for this long is lapsed: 120 s, what Linux's connection tracking
// gives a UDP flow that has been answered.
inline constexpr milliseconds lapse_after_ms = 120000;

// The answers that a datagram is compared with, to tell one that comes back
// from a client that speaks: each session's latest remembered_answers, of
// the last echo_window_ms. A forger who keeps more than that many different
// payloads in flight through a reflector has the oldest taken for speech.
inline constexpr std::size_t remembered_answers = 64;
inline constexpr milliseconds echo_window_ms = 2000;

// How many exact echoes a session answers in a second, at most: a loop
// with a reflector that sends back what it gets falls to this rate.
inline constexpr std::uint32_t echoes_per_second = 4;

// What a datagram's payload is known by: its length and a hash of it.
struct fingerprint {
    std::size_t length;
    std::uint64_t hash;
};

// A datagram's fingerprint and that of its answer: the payload less one
// trailing line break, the payload's own when it has none.
struct payload_fingerprints {
    fingerprint payload;
    fingerprint answer;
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
    // Whether its client has ever spoken on the session's own port: it
    // hears the server, since a blind forger cannot know that port. Nothing
    // that a forger sends takes it away.
    bool established;
    tick established_at;  // when it was first established, 0 before: its seniority
    // Established, but its client not heard on the session port for
    // lapse_after_ms: it may have gone, or be a forger's squat.
    bool lapsed;
    milliseconds heard_ms;  // when its client was last heard on the session port
};

// Returns the standing of a session opened at now by a client of host.
[[nodiscard]] standing open_standing(std::uint64_t opened, host_id host, tick now);

// The answers that a session sent lately, and its allowance of exact
// echoes: plain data, changed only by the functions below.
struct answer_memory {
    std::uint64_t hashes[remembered_answers];
    std::uint32_t sent_ms[remembered_answers];  // the low 32 bits of the time that each was sent
    std::uint64_t answers;  // sent so far: the next takes entry answers % remembered_answers
    std::uint32_t echo_allowance;
    milliseconds allowance_ms;  // when the allowance was last topped up
};

// Forgets every answer, as for a session that has just opened at now_ms.
void clear_answers(answer_memory& memory, milliseconds now_ms);

// Notes an answer with this fingerprint, sent at now_ms.
void remember_answer(answer_memory& memory, const fingerprint& answer, milliseconds now_ms);

// --- Who gives way -------------------------------------------------------
//
// When every session is taken, one gives way to the newcomer, from the first
// of three groups that has any: sessions never established (a forger's
// newcomers, a reflector's loop, a client that asked only the service
// port), then lapsed ones (a client that has gone, a squat), then
// established ones. Within the group, the host that holds the most sessions
// of the group gives one up, so that one host sending from many ports
// cannot push out the others. Of that host's sessions, one never
// established goes by least recent use; a lapsed one by the longest
// silence; an established one by the latest establishment, which a
// forger's sweep reaches after the real client that it copies. Between
// hosts of equal count the session that would go first of either goes.
// Equal ticks go to the session opened first, but among established ones
// to the one opened last.

enum class give_way_group : std::uint8_t { never_established = 0, lapsed = 1, established = 2 };
inline constexpr std::size_t give_way_groups = 3;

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

// Whether an established session has not been heard for lapse_after_ms at
// now_ms, and so lapses.
[[nodiscard]] bool is_due_to_lapse(const standing& session, milliseconds now_ms);

// The standing of a session that lapses.
[[nodiscard]] standing after_lapse(standing session);

// --- Datagrams -----------------------------------------------------------

// What a datagram that reaches a session socket is.
enum class session_datagram {
    stranger,    // not from the session's client: it came before the connect
    exact_echo,  // one of the session's recent answers, byte for byte, as a reflector sends it back
    echo,        // one of them with one line break added, as some reflectors send it back
    speech,      // anything else from the client
};

[[nodiscard]] session_datagram classify_session_datagram(const answer_memory& memory, bool from_client,
                                                         const payload_fingerprints& datagram,
                                                         milliseconds now_ms);

// Whether a datagram of this kind is answered at now_ms; an exact echo
// takes one of the session's echoes_per_second.
[[nodiscard]] bool take_answer(answer_memory& memory, session_datagram kind, milliseconds now_ms);

// The standing after a datagram of this kind on the session's own port at
// now and now_ms. Speech establishes the session, or establishes it again
// from lapsed with its first seniority, and counts as its use. An echo
// never establishes a session, so that a loop with a reflector gives way
// first; one with a line break added counts as a use of an established
// session, so that a user who repeats a line keeps their standing. An
// exact echo counts as nothing.
[[nodiscard]] standing after_session_datagram(standing session, session_datagram kind, tick now,
                                              milliseconds now_ms);

// The standing after a datagram from its client to the service port at now:
// it counts as a use, and establishes nothing, as anyone can send it.
[[nodiscard]] standing after_service_datagram(standing session, tick now);

// --- ICMP errors and failed answers ----------------------------------------

// What a failed call on a session socket says.
enum class socket_error {
    refused,       // ECONNREFUSED: an ICMP port unreachable, which anyone can forge
    unreachable,   // EHOSTUNREACH, ENETUNREACH: an ICMP error as forgeable, or a route that has gone
    address_gone,  // EADDRNOTAVAIL, EINVAL: the session's own address has gone
    passing,       // anything else: a full send buffer, nothing to read
};

[[nodiscard]] socket_error classify_error(int error_number);

// Where the error was met: on reading the session socket (an error that
// an earlier answer met, kept by the socket until read), or on sending an
// answer.
enum class error_path { reading, answering };

enum class error_action {
    keep,    // the session stays as it was; an answer that met the error is dropped
    close,   // the session closes, so that its slot is free
    reopen,  // the session closes and a new one sends the answer once more
};

// What an error does to a session. Anyone can forge an ICMP error, so none
// costs an established session (lapsed or not) anything but the answer
// that it hits: it stays, with its seniority. A session never established
// closes on a refusal when read, so that forged newcomers' slots come free,
// and an answer that it cannot send for an ICMP error is sent once more
// from a new session: the client that sent this datagram is there. An
// answer whose address has gone is sent from a new session as well; for an
// established session an ICMP error on sending is taken for that only when
// address_held, asked then, says that the session's address is no longer
// the host's (the system tells a removed address so, with no ICMP error).
template <class AddressHeld>
[[nodiscard]] error_action judge_error(const standing& session, error_path path, socket_error error,
                                       AddressHeld&& address_held)
{
    if (error == socket_error::passing)
        return error_action::keep;
    if (path == error_path::reading) {
        if (error == socket_error::refused && !session.established)
            return error_action::close;
        return error_action::keep;
    }
    if (error == socket_error::address_gone || !session.established)
        return error_action::reopen;
    return address_held() ? error_action::keep : error_action::reopen;
}

// --- Sources -------------------------------------------------------------

// Whether a datagram from address and port gets no answer and opens no
// session: a port below 1024, or NFS's 2049, where well-known services live
// that answer whatever reaches them (echo on 7, daytime on 13, chargen on
// 19, time on 37), so that one forged datagram would set the two echoing
// for ever; or an address that no one sends from (0.0.0.0, a multicast
// group, the reserved 240.0.0.0/4 with the limited broadcast), which only a
// forger writes.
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
