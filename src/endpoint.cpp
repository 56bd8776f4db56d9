#include "endpoint.hpp"

#include "console.hpp"
#include "resolve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace udp {
namespace {

constexpr int lowest_private_fd = 3;  // above standard input, output and error

// The errno that tells why the resolver gave no address: its own codes are
// not errno values, so each maps to the nearest one.
int resolver_errno(int code)
{
    switch (code) {
    case EAI_SYSTEM:
        return errno != 0 ? errno : EIO;
    case EAI_AGAIN:
        return EAGAIN;  // no answer for now; a later try may get one
    case EAI_MEMORY:
        return ENOMEM;
    default:
        return ENOENT;  // no such host, or none with an IPv4 address
    }
}

// Resolves host as a name, else reads it as a numeric address in any form
// that inet_addr takes (the resolver refuses some, such as "1.2.3.4 x").
// Returns false when it is neither, with errno telling the resolver's cause.
bool resolve_host(const char* host, in_addr& address)
{
    const int code = lookup_host(host, address);
    if (code == 0)
        return true;
    const int cause = resolver_errno(code);

    const in_addr_t numeric = inet_addr(host);
    if (numeric == INADDR_NONE) {
        errno = cause;
        return false;
    }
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
    // Nothing goes out that the console could not show.
    if (!put_send_trace(process_console(), ntohs(endpoint.peer.sin_port), {text, length}))
        return -1;
    return send_datagram({text, length}, endpoint);
}

int send_datagram(std::string_view text, socket endpoint)
{
    const ssize_t sent = sendto(endpoint.fd, text.data(), text.size(), 0,
                                reinterpret_cast<const sockaddr*>(&endpoint.peer), sizeof endpoint.peer);
    if (sent < 0)
        return -1;
    if (static_cast<std::size_t>(sent) != text.size()) {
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

    if (!put_receive_trace(process_console(), ntohs(sender.sin_port)))
        return -1;
    // The server may answer from a port of its own, so its address is
    // trusted to move the peer: a datagram from any other address changes
    // nothing, but any process on the server's host, or a sender that forges
    // that address (UDP does not prove where a datagram came from), can
    // redirect the client. No socket sends from port 0, so such a datagram
    // is forged, and following it would make every later send fail.
    if (sender.sin_addr.s_addr == endpoint.peer.sin_addr.s_addr && sender.sin_port != 0)
        endpoint.peer.sin_port = sender.sin_port;

    buffer[received] = '\0';
    return received > 0 ? 1 : 0;
}

void close_connection(socket endpoint)
{
    close(endpoint.fd);
}

}  // namespace udp
