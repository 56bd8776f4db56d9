#include "sessions.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace echo {
namespace {

bool same_client(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Returns a non-blocking socket bound to local's address on a port that the
// system picks, or -1.
int open_session_socket(const sockaddr_in& local)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = local;
    address.sin_port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The free slot, else the least recently used one.
session& choose_slot(session_table& table)
{
    session* oldest = table.slots.data();
    for (session& slot : table.slots) {
        if (slot.fd < 0)
            return slot;
        if (slot.last_used < oldest->last_used)
            oldest = &slot;
    }
    return *oldest;
}

}  // namespace

void init_sessions(session_table& table, const sockaddr_in& local)
{
    table.local = local;
    table.tick = 0;
    for (session& slot : table.slots)
        slot = session{{}, -1, 0};
}

int find_session(session_table& table, const sockaddr_in& client)
{
    ++table.tick;
    for (session& slot : table.slots) {
        if (slot.fd >= 0 && same_client(slot.client, client)) {
            slot.last_used = table.tick;
            return slot.fd;
        }
    }

    const int fd = open_session_socket(table.local);
    if (fd < 0)
        return -1;
    session& slot = choose_slot(table);
    if (slot.fd >= 0)
        close(slot.fd);
    slot = session{client, fd, table.tick};
    return fd;
}

void close_sessions(session_table& table)
{
    for (session& slot : table.slots) {
        if (slot.fd >= 0)
            close(slot.fd);
        slot.fd = -1;
    }
}

}  // namespace echo
