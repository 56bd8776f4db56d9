// udp-echo-server: a session-style UDP text service for trying udp-client.
// The first datagram from each client address and port opens a session
// socket on a port that the system picks; that socket answers the client from
// then on, with the text it sent less its trailing line break.

#include "sessions.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace echo {
namespace {

constexpr const char* default_host = "127.0.0.1";  // loopback, so nobody exposes it by accident
constexpr const char* default_port = "6000";
constexpr std::size_t datagram_capacity = 65536;  // the largest UDP payload fits
constexpr int datagrams_per_wake = 64;            // a busy socket cannot starve the others

// Reads text as a port from 1 to 65535; returns 0 when it is not one.
std::uint16_t parse_port(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return 0;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

// Resolves host to an IPv4 address; returns false when it cannot.
bool resolve_host(const char* host, in_addr& address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// Returns the service's well-known socket, or -1 with errno set.
int open_service(const sockaddr_in& local)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Answers the datagrams waiting on fd, each from the session of its sender.
void answer_datagrams(int fd, session_table& table, std::span<char> buffer)
{
    for (int served = 0; served < datagrams_per_wake; ++served) {
        sockaddr_in client{};
        socklen_t length = sizeof client;
        ssize_t received =
            recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&client), &length);
        if (received < 0)
            return;  // drained, or a passing error that the next wake retries
        if (received > 0 && buffer[static_cast<std::size_t>(received) - 1] == '\n')
            --received;
        const int session_fd = find_session(table, client);
        if (session_fd < 0)
            continue;
        sendto(session_fd, buffer.data(), static_cast<std::size_t>(received), 0,
               reinterpret_cast<const sockaddr*>(&client), sizeof client);
    }
}

[[noreturn]] void serve(int service_fd, session_table& table)
{
    std::array<char, datagram_capacity> buffer{};
    std::array<pollfd, 1 + max_sessions> waits{};
    for (;;) {
        waits[0] = {service_fd, POLLIN, 0};
        for (std::size_t i = 0; i < max_sessions; ++i)
            waits[i + 1] = {table.slots[i].fd, POLLIN, 0};  // poll passes over free slots' -1
        if (poll(waits.data(), waits.size(), -1) < 0)
            continue;  // only a signal interrupts it, and a deadly one ends the process
        for (const pollfd& wait : waits) {
            if (wait.fd >= 0 && wait.revents != 0)
                answer_datagrams(wait.fd, table, buffer);
        }
    }
}

}  // namespace
}  // namespace echo

int main(int argc, char* argv[])
{
    const char* host = argc > 1 ? argv[1] : echo::default_host;
    const char* port_text = argc > 2 ? argv[2] : echo::default_port;
    if (argc > 3) {
        std::fprintf(stderr, "usage: udp-echo-server [HOST [PORT]]\n");
        return EXIT_FAILURE;
    }

    const std::uint16_t port = echo::parse_port(port_text);
    if (port == 0) {
        std::fprintf(stderr, "udp-echo-server: port must be a number from 1 to 65535: %s\n", port_text);
        return EXIT_FAILURE;
    }

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (!echo::resolve_host(host, local.sin_addr)) {
        std::fprintf(stderr, "udp-echo-server: cannot resolve host: %s\n", host);
        return EXIT_FAILURE;
    }

    const int service_fd = echo::open_service(local);
    if (service_fd < 0) {
        std::fprintf(stderr, "udp-echo-server: cannot bind %s port %u: %s\n", host, port,
                     std::strerror(errno));
        return EXIT_FAILURE;
    }

    echo::session_table table;
    echo::init_sessions(table, local);
    echo::serve(service_fd, table);
}
