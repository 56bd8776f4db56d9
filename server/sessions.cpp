#include "sessions.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>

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

client_key key_of(const sockaddr_in& client)
{
    return {client.sin_addr.s_addr, client.sin_port};
}

wait_token token_of(const session& slot, std::size_t index)
{
    return wait_token{slot.generation} << 32 | index;
}

// Whether a client on address is on the server's own host. For a service
// on one address, only loopback is known to be.
bool is_own_host(session_table& table, in_addr address)
{
    if (table.local.sin_addr.s_addr == htonl(INADDR_ANY))
        return is_own_address(table.own, address);
    return ntohl(address.s_addr) >> 24 == loopback_network;
}

// Closes the session that gives way; returns false when none is open.
bool evict_one(session_table& table)
{
    table.book.lapse_due(table.now_ms);
    const std::size_t victim = table.book.victim();
    if (victim == session_book::none)
        return false;
    close_session(table, victim);
    return true;
}

// Returns a socket bound to address, or -1 with errno set. When the process
// or the system has no descriptor left, sessions give way until one can be
// opened: a new client matters more than an idle old one.
int open_making_room(session_table& table, const sockaddr_in& address)
{
    int fd = open_socket(address);
    while (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        if (!evict_one(table))
            return -1;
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

// The address that a new session for a datagram sent to destination is
// bound to: destination, or the service's address when that is INADDR_ANY.
in_addr address_for(const session_table& table, in_addr destination)
{
    return destination.s_addr == htonl(INADDR_ANY) ? table.local.sin_addr : destination;
}

enum class take_over { not_taken, taken, failed };

// At a full table, the new session takes over the socket of the one that
// gives way, when that socket is bound to the address that the new one
// would be: connecting it to the new client costs one call where a socket
// of its own costs six (socket, bind, connect, its name, the wait, and the
// old one's close). The system then drops the old client's datagrams as it
// drops any stranger's, and the new client sees the old session's port. An
// error that the old client's traffic left on the socket, were one still
// waiting there, would meet the new session's first answer, which the rules
// then send once more from a socket of its own.
// Returns taken with the new session's slot in index; not_taken when the
// table has room or the socket is bound elsewhere; failed, with errno set,
// when the connect fails, which closes that session with its socket.
take_over take_over_victim(session_table& table, const sockaddr_in& client, in_addr destination,
                           const standing& fresh, std::size_t& index)
{
    if (!table.book.full())
        return take_over::not_taken;
    table.book.lapse_due(table.now_ms);
    const std::size_t victim = table.book.victim();
    session& slot = table.slots[victim];
    if (slot.address.s_addr != address_for(table, destination).s_addr)
        return take_over::not_taken;
    if (connect(slot.fd, reinterpret_cast<const sockaddr*>(&client), sizeof client) != 0) {
        const int saved = errno;
        close_session(table, victim);
        errno = saved;
        return take_over::failed;
    }
    index = table.book.replace(victim, key_of(client), slot.port, fresh);
    // The same socket, watched under the same token: the wait's events for
    // it are the new session's now.
    slot.client = client;
    clear_answers(table.answers[index], table.now_ms);
    return take_over::taken;
}

}  // namespace

session_table::session_table(const sockaddr_in& local, int service_fd) : local(local), service_fd(service_fd)
{}

milliseconds read_clock()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return milliseconds{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

bool holds_its_address(const session_table& table, std::size_t index)
{
    const in_addr address = table.slots[index].address;
    return address.s_addr == htonl(INADDR_ANY) || still_holds_address(address);
}

wait_token service_token(const session_table& table)
{
    return table.slots.size();
}

int open_socket(const sockaddr_in& local)
{
#if defined(UDP_ECHO_HAVE_SOCKET_FLAGS)
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
#else
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    // fcntl, where socket() takes no flags, as POSIX.1-2008's does not.
    const int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0 || fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) < 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        return close_failed(fd);
#endif
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
        return close_failed(fd);
    return fd;
}

int open_table(session_table& table, std::size_t capacity, std::uint64_t seed)
{
    table.now_ms = read_clock();
    if (!table.book.allocate(capacity, seed) || !table.slots.allocate(table.book.capacity()) ||
        !table.answers.allocate(table.book.capacity())) {
        errno = ENOMEM;
        return -1;
    }
    for (session& slot : table.slots.all())
        slot.fd = -1;
    if (table.waits.open(table.slots.size() + 1) != 0)
        return -1;
    if (table.waits.watch(table.service_fd, service_token(table)) != 0)
        return -1;
    if (table.local.sin_addr.s_addr == htonl(INADDR_ANY) && init_own_addresses(table.own) != 0)
        return -1;
    return 0;
}

bool is_own_socket(session_table& table, const sockaddr_in& source)
{
    // The ports first: a remote client on a port of its own costs no
    // address lookup.
    const bool port_is_servers =
        source.sin_port == table.local.sin_port || table.book.holds_port(source.sin_port);
    return is_own_source(port_is_servers, [&] {
        // A service on one address has its sessions there too; one on the
        // wildcard address holds its ports on every address of the host.
        const in_addr_t address = table.local.sin_addr.s_addr;
        if (address != htonl(INADDR_ANY))
            return source.sin_addr.s_addr == address;
        return is_own_address(table.own, source.sin_addr);
    });
}

std::size_t find_or_open_session(session_table& table, const sockaddr_in& client, in_addr destination)
{
    ++table.now;
    const std::size_t found = table.book.find(key_of(client));
    if (found != session_book::none) {
        table.book.restand(found, after_service_datagram(table.book.standing_of(found), table.now));
        return found;
    }
    // Decided once, here: a check in each eviction would cost bind probes.
    const host_id host = host_of(client.sin_addr.s_addr, is_own_host(table, client.sin_addr));
    const standing fresh = open_standing(++table.opened, host, table.now);
    std::size_t index = session_book::none;
    const take_over outcome = take_over_victim(table, client, destination, fresh, index);
    if (outcome == take_over::taken)
        return index;
    if (outcome == take_over::failed)
        return session_book::none;

    sockaddr_in bound{};
    const int fd = open_session_socket(table, client, destination, bound);
    if (fd < 0)
        return session_book::none;
    if (table.book.full())
        evict_one(table);
    index = table.book.open(key_of(client), bound.sin_port, fresh);
    session& slot = table.slots[index];
    slot.client = client;
    slot.fd = fd;
    slot.port = bound.sin_port;
    slot.address = bound.sin_addr;
    ++slot.generation;
    clear_answers(table.answers[index], table.now_ms);
    if (table.waits.watch(fd, token_of(slot, index)) != 0) {
        const int saved = errno;
        table.book.close(index);
        slot.fd = -1;
        close(fd);
        errno = saved;
        return session_book::none;
    }
    return index;
}

std::size_t find_session_of(const session_table& table, wait_token token)
{
    const auto index = static_cast<std::size_t>(token & 0xFFFFFFFF);
    if (index >= table.slots.size())
        return session_book::none;
    const session& slot = table.slots[index];
    if (slot.fd < 0 || token_of(slot, index) != token)
        return session_book::none;
    return index;
}

void close_session(session_table& table, std::size_t index)
{
    session& slot = table.slots[index];
    table.waits.unwatch(slot.fd, token_of(slot, index));
    table.book.close(index);
    close(slot.fd);
    slot.fd = -1;
}

bool same_client(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace echo
