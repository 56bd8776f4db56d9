#include "udp_peer.hpp"

#include "waits.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test {

std::uint16_t datagram::from_port() const
{
    return ntohs(from.sin_port);
}

sockaddr_in ipv4(const char* address, std::uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

sockaddr_in loopback(std::uint16_t port)
{
    return ipv4("127.0.0.1", port);
}

udp_peer::udp_peer(const char* address, int receive_buffer, std::uint16_t port)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw bind_error(std::string("socket: ") + std::strerror(errno), errno);
    if (receive_buffer != 0 &&
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    address_ = ipv4(address, port);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
        const int saved = errno;
        close(fd_);
        throw bind_error(std::string("bind ") + address + ": " + std::strerror(saved), saved);
    }
    socklen_t length = sizeof address_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
}

udp_peer::~udp_peer()
{
    close(fd_);
}

std::uint16_t udp_peer::port() const
{
    return ntohs(address_.sin_port);
}

std::optional<datagram> udp_peer::receive(std::chrono::milliseconds timeout)
{
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(scaled(timeout).count())) <= 0)
        return std::nullopt;
    std::array<char, 65536> buffer{};
    datagram result{};
    socklen_t length = sizeof result.from;
    const ssize_t count = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&result.from), &length);
    if (count < 0)
        return std::nullopt;
    result.bytes.assign(buffer.data(), static_cast<std::size_t>(count));
    return result;
}

void udp_peer::send_to(const sockaddr_in& to, std::string_view bytes) const
{
    const ssize_t sent =
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_EQ(sent, static_cast<ssize_t>(bytes.size())) << "sendto: " << std::strerror(errno);
}

void udp_peer::send_to_port(std::uint16_t port, std::string_view bytes) const
{
    send_to(loopback(port), bytes);
}

bool second_loopback_available()
{
    try {
        udp_peer probe("127.0.0.2");
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::unique_ptr<udp_peer> bind_fixed_port(std::uint16_t port, std::chrono::milliseconds patience, int& error)
{
    expect_port_lock(port);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        try {
            return std::make_unique<udp_peer>("127.0.0.1", 0, port);
        } catch (const bind_error& failure) {
            error = failure.code;
            if (failure.code != EADDRINUSE || std::chrono::steady_clock::now() >= deadline)
                return nullptr;
        }
        // Nothing announces a port coming free; look again shortly.
        poll(nullptr, 0, 10);
    }
}

}  // namespace test
