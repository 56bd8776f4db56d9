/*
 * Turns plain values into decisions, with no state of its own. A datagram's kind, found by
 * comparing it with the answers remembered, feeds both the choice to answer and the session's next
 * standing. Standings come back as changed copies, while an answer memory is changed in place. For
 * giving way, a standing is reduced to a rank in which smaller numbers go first, so the
 * comparisons need not know what each group counts.
 */
#include "session_rules.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace echo {
namespace {

constexpr std::uint16_t first_ordinary_port = 1024;
constexpr std::uint16_t nfs_port = 2049;
constexpr std::uint32_t multicast_network = 0xE;  // 224.0.0.0/4, in the top four bits
constexpr std::uint32_t reserved_network = 0xF;   // 240.0.0.0/4, with the limited broadcast
constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();

// The address or port in host order, from network order.
std::uint32_t host_order(std::uint32_t network_order)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&network_order);
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

std::uint16_t host_order(std::uint16_t network_order)
{
    // Reading the bytes in memory order gives the same result on any machine: bytes 8 and 1 make 8
    // * 256 + 1 = 2049.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&network_order);
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// How many entries hold an answer: every one once the memory has filled.
std::size_t kept_answers(const answer_memory& memory)
{
    return static_cast<std::size_t>(std::min<std::uint64_t>(memory.answers, remembered_answers));
}

// Whether an answer with hash was sent within echo_window_ms of now_ms.
bool is_recent(const answer_memory& memory, std::uint64_t hash, milliseconds now_ms)
{
    // Unsigned subtraction stays right when the low bits wrap: sent at 4294967290 and checked at
    // 5, an answer is 11 ms old.
    const auto now = static_cast<std::uint32_t>(now_ms);
    const std::size_t kept = kept_answers(memory);
    for (std::size_t i = 0; i < kept; ++i) {
        // The difference of the low bits, modulo 2^32, is the distance.
        if (memory.hashes[i] == hash && now - memory.sent_ms[i] < static_cast<std::uint32_t>(echo_window_ms))
            return true;
    }
    return false;
}

}  // namespace

host_id host_of(std::uint32_t address, bool own_host_address)
{
    // The own host's number is 2^32, one above the largest 32-bit address, so no other host can
    // share its count.
    return own_host_address ? own_host : host_id{address};
}

standing open_standing(std::uint64_t opened, host_id host, tick now)
{
    return standing{opened, host, now, false, 0, false, 0};
}

void clear_answers(answer_memory& memory, milliseconds now_ms)
{
    // A count of zero answers is what makes the entries ignored; the allowance starts full.
    memory = answer_memory{};
    memory.echo_allowance = echoes_per_second;
    memory.allowance_ms = now_ms;
}

void remember_answer(answer_memory& memory, const fingerprint& answer, milliseconds now_ms)
{
    // An answer sent again, as to a loop's echoes, takes no second place:
    // the others stay remembered.
    const std::size_t kept = kept_answers(memory);
    for (std::size_t i = 0; i < kept; ++i) {
        if (memory.hashes[i] == answer.hash) {
            memory.sent_ms[i] = static_cast<std::uint32_t>(now_ms);
            return;
        }
    }
    // The entries are a ring: with 64 taken, the next answer goes to 64 % 64 = 0, the entry filled
    // longest ago.
    const std::size_t entry = memory.answers % remembered_answers;
    memory.hashes[entry] = answer.hash;
    memory.sent_ms[entry] = static_cast<std::uint32_t>(now_ms);
    ++memory.answers;
}

give_way_rank rank_of(const standing& session)
{
    // Each group is ordered by its own number: last use, time last heard, or establishment.
    // Sessions established at ticks 10 and 20 get last - 10 and last - 20; the second is smaller,
    // so the newer goes first.
    if (!session.established)
        return {give_way_group::never_established, session.host, session.last_used, session.opened};
    if (session.lapsed)
        return {give_way_group::lapsed, session.host, static_cast<std::uint64_t>(session.heard_ms),
                session.opened};
    // Reversed, so that the smaller goes first here too.
    return {give_way_group::established, session.host, last - session.established_at, last - session.opened};
}

bool goes_before(const give_way_rank& a, const give_way_rank& b)
{
    // The groups must already match, since order holds ticks in one group and milliseconds in
    // another.
    if (a.order != b.order)
        return a.order < b.order;
    return a.tie < b.tie;
}

bool gives_way_before(const host_candidate& a, const host_candidate& b)
{
    if (a.first.group != b.first.group)
        return a.first.group < b.first.group;
    if (a.sessions != b.sessions)
        return a.sessions > b.sessions;
    return goes_before(a.first, b.first);
}

bool is_due_to_lapse(const standing& session, milliseconds now_ms)
{
    // The limit itself counts: a client heard at 5000 lapses at 125000, not at 124999.
    return session.established && !session.lapsed && now_ms - session.heard_ms >= lapse_after_ms;
}

standing after_lapse(standing session)
{
    // The establishment and its tick stay, so a client that speaks again gets its old seniority
    // back.
    session.lapsed = true;
    return session;
}

session_datagram classify_session_datagram(const answer_memory& memory, bool from_client,
                                           const payload_fingerprints& datagram, milliseconds now_ms)
{
    if (!from_client)
        return session_datagram::stranger;
    // A hash of 64 bits tells the answers apart; a collision costs that
    // one datagram its establishing a session, nothing more.
    if (is_recent(memory, datagram.payload.hash, now_ms))
        return session_datagram::exact_echo;
    // A payload of 6 bytes ending in a line break has an answer of 5, so the answer is looked up
    // too. Without a break the lengths are equal, and the test above has already settled it.
    if (datagram.answer.length + 1 == datagram.payload.length &&
        is_recent(memory, datagram.answer.hash, now_ms))
        return session_datagram::echo;
    return session_datagram::speech;
}

bool take_answer(answer_memory& memory, session_datagram kind, milliseconds now_ms)
{
    if (kind == session_datagram::stranger)
        return false;
    if (kind != session_datagram::exact_echo)
        return true;
    // The allowance is set back to full, not added to, so unused echoes do not pile up. Of five
    // exact echoes within a second of a top-up, the fifth gets no answer.
    if (now_ms - memory.allowance_ms >= 1000) {
        memory.echo_allowance = echoes_per_second;
        memory.allowance_ms = now_ms;
    }
    if (memory.echo_allowance == 0)
        return false;
    --memory.echo_allowance;
    return true;
}

standing after_session_datagram(standing session, session_datagram kind, tick now, milliseconds now_ms)
{
    // A lapsed session is still established, so an echo with a line break ends its lapse as well.
    const bool counts =
        kind == session_datagram::speech || (kind == session_datagram::echo && session.established);
    if (!counts)
        return session;
    session.last_used = now;
    session.heard_ms = now_ms;
    session.lapsed = false;
    if (kind == session_datagram::speech && !session.established) {
        session.established = true;
        if (session.established_at == 0)
            session.established_at = now;
    }
    return session;
}

standing after_service_datagram(standing session, tick now)
{
    // heard_ms stays as it was, so traffic to the service port does not put off a lapse.
    session.last_used = now;
    return session;
}

socket_error classify_error(int error_number)
{
    switch (error_number) {
    case ECONNREFUSED:
        return socket_error::refused;
    case EHOSTUNREACH:
    case ENETUNREACH:
        return socket_error::unreachable;
    case EADDRNOTAVAIL:
    case EINVAL:
        return socket_error::address_gone;
    default:
        return socket_error::passing;
    }
}

bool is_refused_source(std::uint32_t address, std::uint16_t port)
{
    const std::uint16_t number = host_order(port);
    if (number < first_ordinary_port || number == nfs_port)
        return true;
    const std::uint32_t host = host_order(address);
    return host == 0 || host >> 28 == multicast_network || host >> 28 == reserved_network;
}

std::uint64_t wanted_descriptor_limit(std::uint64_t soft_limit, std::uint64_t hard_limit, bool unlimited)
{
    // The full table wants 4096 + 7 = 4103. A soft limit of 1024 rises to that under a high hard
    // limit, but only to 2048 if the hard limit is 2048; a soft limit of 8192 stays.
    const std::uint64_t full_table = max_sessions + reserved_descriptors;
    return std::max(soft_limit, unlimited ? full_table : std::min(full_table, hard_limit));
}

std::size_t sessions_for_limit(std::uint64_t soft_limit)
{
    // Tested before the subtraction, which is unsigned: 5 - 7 would wrap to a huge number and
    // yield a full table. A limit of 1024 gives 1017 sessions.
    if (soft_limit <= reserved_descriptors)
        return 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(soft_limit - reserved_descriptors, max_sessions));
}

}  // namespace echo
