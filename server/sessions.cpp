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

bool same_client(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Closes fd and returns -1, keeping errno as the failed call left it.
int close_failed(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

void close_session(session& slot)
{
    close(slot.fd);
    slot.fd = -1;
}

// The least recently used open session, or nullptr when none is open.
session* find_oldest_session(std::span<session> slots)
{
    session* oldest = nullptr;
    for (session& slot : slots) {
        if (slot.fd >= 0 && (oldest == nullptr || slot.last_used < oldest->last_used))
            oldest = &slot;
    }
    return oldest;
}

// The free slot, else the least recently used one.
session& choose_slot(session_table& table)
{
    for (session& slot : table.slots) {
        if (slot.fd < 0)
            return slot;
    }
    return *find_oldest_session(table.slots);  // every slot is open, so one is found
}

// Returns a session socket on the service's address, with its port in port,
// or -1 with errno set. When the process or the system has no descriptor
// left, open sessions are closed, the least recently used first, until one
// can be opened: a new client matters more than an idle old one.
int open_session_socket(session_table& table, in_port_t& port)
{
    sockaddr_in address = table.local;
    address.sin_port = 0;
    int fd = open_socket(address);
    while (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        session* oldest = find_oldest_session(table.slots);
        if (oldest == nullptr)
            return -1;
        close_session(*oldest);
        fd = open_socket(address);
    }
    if (fd < 0)
        return -1;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return close_failed(fd);
    port = address.sin_port;
    return fd;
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
        slot = session{{}, -1, 0, 0};
}

bool is_own_socket(const session_table& table, const sockaddr_in& source)
{
    if (source.sin_port == 0)
        return true;
    // A service on the wildcard address holds its ports on every address of
    // the host, and which of them are the host's own is not known here.
    const in_addr_t address = table.local.sin_addr.s_addr;
    if (address != htonl(INADDR_ANY) && source.sin_addr.s_addr != address)
        return false;
    if (source.sin_port == table.local.sin_port)
        return true;
    // std::any_of, not its ranges form, which libc++ 14 lacks.
    return std::any_of(table.slots.begin(), table.slots.end(),
                       [&](const session& slot) { return slot.fd >= 0 && slot.port == source.sin_port; });
}

int find_or_open_session(session_table& table, const sockaddr_in& client)
{
    ++table.tick;
    for (session& slot : table.slots) {
        if (slot.fd >= 0 && same_client(slot.client, client)) {
            slot.last_used = table.tick;
            return slot.fd;
        }
    }

    in_port_t port = 0;
    const int fd = open_session_socket(table, port);
    if (fd < 0)
        return -1;
    session& slot = choose_slot(table);
    if (slot.fd >= 0)
        close_session(slot);
    slot = session{client, fd, port, table.tick};
    return fd;
}

}  // namespace echo
