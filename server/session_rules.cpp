#include "session_rules.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace echo {
namespace {

constexpr std::uint16_t first_ordinary_port = 1024;
constexpr std::uint16_t nfs_port = 2049;
constexpr std::uint32_t multicast_network = 0xE;  // 224.0.0.0/4, in the top four bits
constexpr std::uint32_t limited_broadcast = 0xFFFFFFFF;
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
    const auto* bytes = reinterpret_cast<const unsigned char*>(&network_order);
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

host_id host_of(std::uint32_t address, bool own_host_address)
{
    return own_host_address ? own_host : host_id{address};
}

standing open_standing(std::uint64_t opened, host_id host, tick now)
{
    return standing{opened, host, now, false, 0, fingerprint{0, 0}};
}

give_way_rank rank_of(const standing& session)
{
    if (!session.established)
        return {give_way_group::not_established, session.host, session.last_used, session.opened};
    // Reversed, so that the smaller goes first here too.
    return {give_way_group::established, session.host, last - session.established_at, last - session.opened};
}

bool goes_before(const give_way_rank& a, const give_way_rank& b)
{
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

session_datagram classify_session_datagram(const standing& session, bool from_client,
                                           const fingerprint& payload)
{
    if (!from_client)
        return session_datagram::stranger;
    // The one answer's length and hash: a client's line seldom has the
    // answer's length, and a collision of hashes costs that datagram its
    // establishing, nothing more.
    if (payload.length == session.last_answer.length && payload.hash == session.last_answer.hash)
        return session_datagram::echo;
    return session_datagram::speech;
}

bool is_answered(session_datagram kind)
{
    return kind != session_datagram::stranger;
}

standing after_session_datagram(standing session, session_datagram kind, tick now)
{
    if (kind != session_datagram::speech)
        return session;
    session.last_used = now;
    session.established = true;
    if (session.established_at == 0)
        session.established_at = now;
    return session;
}

standing after_service_datagram(standing session, tick now)
{
    session.last_used = now;
    return session;
}

standing after_answer(standing session, const fingerprint& answer)
{
    session.last_answer = answer;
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

error_verdict judge_error(const standing& session, error_path path, socket_error error)
{
    if (error == socket_error::passing)
        return {session, error_action::keep};
    if (error == socket_error::address_gone)
        return {session, path == error_path::answering ? error_action::reopen : error_action::keep};
    // An ICMP error, which anyone may have forged.
    standing doubted = session;
    doubted.established = false;
    if (session.established)
        return {doubted, error_action::keep};
    if (path == error_path::answering)
        return {doubted, error_action::reopen};
    return {doubted, error == socket_error::refused ? error_action::close : error_action::keep};
}

bool is_refused_source(std::uint32_t address, std::uint16_t port)
{
    const std::uint16_t number = host_order(port);
    if (number < first_ordinary_port || number == nfs_port)
        return true;
    const std::uint32_t host = host_order(address);
    return host == 0 || host == limited_broadcast || host >> 28 == multicast_network;
}

std::uint64_t wanted_descriptor_limit(std::uint64_t soft_limit, std::uint64_t hard_limit, bool unlimited)
{
    const std::uint64_t full_table = max_sessions + reserved_descriptors;
    return std::max(soft_limit, unlimited ? full_table : std::min(full_table, hard_limit));
}

std::size_t sessions_for_limit(std::uint64_t soft_limit)
{
    if (soft_limit <= reserved_descriptors)
        return 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(soft_limit - reserved_descriptors, max_sessions));
}

}  // namespace echo
