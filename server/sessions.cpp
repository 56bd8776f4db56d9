#include "sessions.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

namespace echo {
namespace {

constexpr in_addr_t loopback_network = 127;  // 127.0.0.0/8

// Closes fd and returns -1, keeping errno as the failed call left it.
int close_failed(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// Whether a and b are sessions of one host: the server's own host is one,
// whatever addresses its clients use; any other host is one address.
bool same_host(const session& a, const session& b)
{
    if (a.own_host || b.own_host)
        return a.own_host && b.own_host;
    return a.client.sin_addr.s_addr == b.client.sin_addr.s_addr;
}

// Whether slot is open and in the group that gives way: the sessions that
// are not established, or every session once all are.
bool in_group(const session& slot, bool established_group)
{
    return slot.fd >= 0 && slot.established == established_group;
}

// How many sessions of the group are of slot's host.
std::size_t count_host_sessions(std::span<const session> slots, const session& slot, bool established_group)
{
    // std::count_if, not its ranges form, which libc++ 14 lacks.
    return static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [&](const session& other) {
        return in_group(other, established_group) && same_host(other, slot);
    }));
}

// Whether a gives way before b, both of one group of one host's count: a
// session that is not established by the one least recently used; an
// established one by the one established last, which a forger's sweep of
// the session ports establishes after the real client that it copies.
bool gives_way_before(const session& a, const session& b)
{
    if (a.established)
        return a.established_tick > b.established_tick;
    return a.last_used < b.last_used;
}

// The session that gives way to a new one, or nullptr when none is open.
// Sessions that are not established go first: a forger's newcomers are
// never established, and a client that hears the server is. Within the
// group, the host that holds the most sessions gives one up, so that a host
// with one session loses it only when every host of the group has one.
session* choose_victim(std::span<session> slots)
{
    // std::any_of, not its ranges form, which libc++ 14 lacks.
    const bool established_group = !std::any_of(
        slots.begin(), slots.end(), [](const session& slot) { return slot.fd >= 0 && !slot.established; });
    session* victim = nullptr;
    std::size_t victim_count = 0;
    for (session& slot : slots) {
        if (!in_group(slot, established_group))
            continue;
        const std::size_t count = count_host_sessions(slots, slot, established_group);
        if (victim == nullptr || count > victim_count ||
            (count == victim_count && gives_way_before(slot, *victim))) {
            victim = &slot;
            victim_count = count;
        }
    }
    return victim;
}

// Whether a client on address is on the server's own host. For a service
// on one address, only loopback is known to be.
bool is_own_host(session_table& table, in_addr address)
{
    if (table.local.sin_addr.s_addr == htonl(INADDR_ANY))
        return is_own_address(table.own, address);
    return ntohl(address.s_addr) >> 24 == loopback_network;
}

// A 64-bit FNV-1a hash of text.
std::uint64_t hash_text(std::span<const char> text)
{
    constexpr std::uint64_t offset_basis = 0xcbf29ce484222325;
    constexpr std::uint64_t prime = 0x100000001b3;
    std::uint64_t hash = offset_basis;
    for (const char byte : text)
        hash = (hash ^ static_cast<unsigned char>(byte)) * prime;
    return hash;
}

// The free slot, else the one whose session gives way.
session& choose_slot(session_table& table)
{
    for (session& slot : table.slots) {
        if (slot.fd < 0)
            return slot;
    }
    return *choose_victim(table.slots);  // every slot is open, so one is found
}

// Returns a socket bound to address, or -1 with errno set. When the process
// or the system has no descriptor left, sessions give way until one can be
// opened: a new client matters more than an idle old one.
int open_making_room(session_table& table, const sockaddr_in& address)
{
    int fd = open_socket(address);
    while (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        session* victim = choose_victim(table.slots);
        if (victim == nullptr)
            return -1;
        close_session(*victim);
        fd = open_socket(address);
    }
    return fd;
}

// Returns a session socket on destination, or on the service's address when
// destination is INADDR_ANY or cannot be bound (an address that went away),
// connected to client, with its own address and port in bound; or -1 with
// errno set. A connect that fails (no route to the client, a broadcast
// address) leaves no socket behind.
int open_session_socket(session_table& table, const sockaddr_in& client, in_addr destination,
                        sockaddr_in& bound)
{
    sockaddr_in address = table.local;
    address.sin_port = 0;
    if (destination.s_addr != htonl(INADDR_ANY))
        address.sin_addr = destination;
    int fd = open_making_room(table, address);
    if (fd < 0 && errno != EMFILE && errno != ENFILE &&
        address.sin_addr.s_addr != table.local.sin_addr.s_addr) {
        address.sin_addr = table.local.sin_addr;
        fd = open_making_room(table, address);
    }
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&client), sizeof client) != 0)
        return close_failed(fd);
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return close_failed(fd);
    // The system picks the source of a socket on the wildcard address; an
    // answer sent again comes from the address that the session holds.
    bound.sin_addr = address.sin_addr;
    return fd;
}

// Whether port is the service's or an open session's.
bool holds_port(const session_table& table, in_port_t port)
{
    if (port == table.local.sin_port)
        return true;
    // std::any_of, not its ranges form, which libc++ 14 lacks.
    return std::any_of(table.slots.begin(), table.slots.end(),
                       [&](const session& slot) { return slot.fd >= 0 && slot.port == port; });
}

}  // namespace

int open_socket(const sockaddr_in& local)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    // fcntl, not socket()'s flags, which POSIX.1-2008 lacks.
    const int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0 || fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) < 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        return close_failed(fd);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
        return close_failed(fd);
    return fd;
}

void init_sessions(session_table& table, const sockaddr_in& local)
{
    table.local = local;
    table.tick = 0;
    for (session& slot : table.slots) {
        slot = session{};
        slot.fd = -1;
    }
    table.own = own_addresses{};
    if (local.sin_addr.s_addr == htonl(INADDR_ANY))
        init_own_addresses(table.own);
}

bool is_own_socket(session_table& table, const sockaddr_in& source)
{
    if (source.sin_port == 0)
        return true;
    // The ports first: a remote client on a port of its own costs no
    // address lookup.
    if (!holds_port(table, source.sin_port))
        return false;
    // A service on one address has its sessions there too; one on the
    // wildcard address holds its ports on every address of the host.
    const in_addr_t address = table.local.sin_addr.s_addr;
    if (address != htonl(INADDR_ANY))
        return source.sin_addr.s_addr == address;
    return is_own_address(table.own, source.sin_addr);
}

session* find_or_open_session(session_table& table, const sockaddr_in& client, in_addr destination)
{
    ++table.tick;
    for (session& slot : table.slots) {
        if (slot.fd >= 0 && same_client(slot.client, client)) {
            slot.last_used = table.tick;
            return &slot;
        }
    }

    sockaddr_in bound{};
    const int fd = open_session_socket(table, client, destination, bound);
    if (fd < 0)
        return nullptr;
    // Decided once, here: a check in each eviction would cost bind probes.
    const bool own_host = is_own_host(table, client.sin_addr);
    session& slot = choose_slot(table);
    if (slot.fd >= 0)
        close_session(slot);
    slot = session{};
    slot.client = client;
    slot.fd = fd;
    slot.port = bound.sin_port;
    slot.address = bound.sin_addr;
    slot.last_used = table.tick;
    slot.own_host = own_host;
    return &slot;
}

session* find_session_of(session_table& table, int fd)
{
    const std::span<session> slots(table.slots);
    const auto found =
        std::find_if(slots.begin(), slots.end(), [fd](const session& slot) { return slot.fd == fd; });
    return found == slots.end() || fd < 0 ? nullptr : &*found;
}

void establish_session(session_table& table, session& slot)
{
    slot.last_used = ++table.tick;
    slot.established = true;
    if (slot.established_tick == 0)
        slot.established_tick = table.tick;
}

void remember_answer(session& slot, std::span<const char> text)
{
    slot.answer_length = text.size();
    slot.answer_hash = hash_text(text);
}

bool is_last_answer(const session& slot, std::span<const char> text)
{
    // The length first: a client's line seldom has the answer's length, and
    // comparing lengths costs no pass over the text.
    return text.size() == slot.answer_length && hash_text(text) == slot.answer_hash;
}

void close_session(session& slot)
{
    close(slot.fd);
    slot.fd = -1;
}

bool same_client(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace echo
