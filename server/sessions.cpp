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

// Closes fd and returns -1, keeping errno as the failed call left it.
int close_failed(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// How many open sessions answer clients on address.
std::size_t count_sessions_of(std::span<const session> slots, in_addr address)
{
    // std::count_if, not its ranges form, which libc++ 14 lacks.
    return static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [&](const session& slot) {
        return slot.fd >= 0 && slot.client.sin_addr.s_addr == address.s_addr;
    }));
}

// The session that gives way to a new one: the least recently used of the
// client address that holds the most sessions, so that a host with one
// session loses it only when every host has one; nullptr when none is open.
session* choose_victim(std::span<session> slots)
{
    session* victim = nullptr;
    std::size_t victim_count = 0;
    for (session& slot : slots) {
        if (slot.fd < 0)
            continue;
        const std::size_t count = count_sessions_of(slots, slot.client.sin_addr);
        if (victim == nullptr || count > victim_count ||
            (count == victim_count && slot.last_used < victim->last_used)) {
            victim = &slot;
            victim_count = count;
        }
    }
    return victim;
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
    for (session& slot : table.slots)
        slot = session{{}, -1, 0, {}, 0};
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
    session& slot = choose_slot(table);
    if (slot.fd >= 0)
        close_session(slot);
    slot = session{client, fd, bound.sin_port, bound.sin_addr, table.tick};
    return &slot;
}

session* find_session_of(session_table& table, int fd)
{
    const std::span<session> slots(table.slots);
    const auto found =
        std::find_if(slots.begin(), slots.end(), [fd](const session& slot) { return slot.fd == fd; });
    return found == slots.end() || fd < 0 ? nullptr : &*found;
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
