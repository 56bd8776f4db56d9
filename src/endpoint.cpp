#include "endpoint.hpp"

#include "trace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace udp {
namespace {

constexpr int lowest_private_fd = 3;  // above standard input, output and error

// Resolves host as a name, else reads it as a numeric address. Returns false
// when it is neither.
bool resolve_host(const char* host, in_addr& address)
{
    const hostent* entry = gethostbyname(host);
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_length == sizeof(in_addr) &&
        entry->h_addr_list[0] != nullptr) {
        std::memcpy(&address, entry->h_addr_list[0], sizeof address);
        return true;
    }
    const in_addr_t numeric = inet_addr(host);
    if (numeric == INADDR_NONE)
        return false;
    address.s_addr = numeric;
    return true;
}

// Closes fd without disturbing errno, so that the caller still sees the cause
// of the failure that made it give the descriptor up.
void close_keeping_errno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

// Returns a descriptor of the socket numbered 3 or more; a process started
// with a standard stream closed would otherwise get the socket as that
// stream's number. Returns -1 when it cannot.
int move_above_standard_streams(int fd)
{
    if (fd >= lowest_private_fd)
        return fd;
    const int moved = fcntl(fd, F_DUPFD, lowest_private_fd);
    close_keeping_errno(fd);
    return moved;
}

}  // namespace

socket init_connection(const char* host, int port)
{
    socket result{};
    result.fd = -1;

    in_addr address{};
    if (!resolve_host(host, address))
        return result;

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return result;
    fd = move_above_standard_streams(fd);
    if (fd < 0)
        return result;

    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        close_keeping_errno(fd);
        return result;
    }

    result.fd = fd;
    result.peer.sin_family = AF_INET;
    result.peer.sin_addr = address;
    result.peer.sin_port = htons(static_cast<std::uint16_t>(port));
    return result;
}

int send_message(const char* text, socket endpoint)
{
    const std::size_t length = std::strlen(text);
    put_trace_prefix("send", ntohs(endpoint.peer.sin_port), stdout);
    fwrite_unlocked(text, 1, length, stdout);

    const ssize_t sent = sendto(endpoint.fd, text, length, 0,
                                reinterpret_cast<const sockaddr*>(&endpoint.peer), sizeof endpoint.peer);
    if (sent < 0)
        return -1;
    if (static_cast<std::size_t>(sent) != length) {
        errno = EMSGSIZE;  // a short send leaves errno untouched; name the cause
        return -1;
    }
    return 0;
}

int receive_message(char* buffer, int size, socket& endpoint)
{
    if (size < 1) {
        errno = EINVAL;
        return -1;
    }

    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    // One byte is kept for the terminator; a longer datagram is cut to fit,
    // so a remote sender cannot end the client with a large datagram.
    const ssize_t received = recvfrom(endpoint.fd, buffer, static_cast<std::size_t>(size - 1), 0,
                                      reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            buffer[0] = '\0';
            return 0;
        }
        return -1;
    }

    put_trace_prefix("recv", ntohs(sender.sin_port), stdout);
    // The server may answer from a port of its own; only its address is
    // trusted to move the peer, so a stranger cannot redirect the client.
    if (sender.sin_addr.s_addr == endpoint.peer.sin_addr.s_addr)
        endpoint.peer.sin_port = sender.sin_port;

    buffer[received] = '\0';
    return received > 0 ? 1 : 0;
}

void close_connection(socket endpoint)
{
    close(endpoint.fd);
}

}  // namespace udp
