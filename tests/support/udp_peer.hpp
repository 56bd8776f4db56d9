// A real UDP socket on loopback for tests: the server that the client talks
// to, "another port" (a second peer on the same address) or "another
// address" (a peer bound on 127.0.0.2).
#pragma once

#include "ports.hpp"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test {

struct datagram {
    std::string bytes;
    sockaddr_in from;

    [[nodiscard]] std::uint16_t from_port() const;
};

// A socket that could not be made or bound; code is the errno of the cause.
struct bind_error : std::runtime_error {
    bind_error(const std::string& what, int code_) : std::runtime_error(what), code(code_) {}
    int code;
};

// The receive queue asked for by peers that must lose nothing of what a
// case sends them.
inline constexpr int large_receive_buffer = 64 * 1024 * 1024;

class udp_peer {
public:
    // Binds to address on port, or on a port that the system picks when port
    // is 0; throws bind_error when it cannot. receive_buffer, when not 0, asks
    // for that many bytes of receive queue (forced where permitted).
    explicit udp_peer(const char* address = "127.0.0.1", int receive_buffer = 0, std::uint16_t port = 0);
    ~udp_peer();
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] const sockaddr_in& address() const { return address_; }

    // The next datagram, or nothing when none comes within timeout.
    [[nodiscard]] std::optional<datagram> receive(std::chrono::milliseconds timeout);

    // Sends bytes as one datagram; fails the current test when it does not go out.
    void send_to(const sockaddr_in& to, std::string_view bytes) const;
    void send_to_port(std::uint16_t port, std::string_view bytes) const;  // on 127.0.0.1

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

// Whether an address on 127.0.0.2 can be bound here (Linux routes all of
// 127.0.0.0/8 to loopback; other systems may not).
[[nodiscard]] bool second_loopback_available();

// A peer on a fixed port of 127.0.0.1, for command lines that name no port
// or a port that cannot be chosen freely. Parallel cases may hold the port
// for a moment each, so a busy port is tried again until patience runs out;
// then the result is empty and error holds the cause. The default port
// needs its lock (ports.hpp).
[[nodiscard]] std::unique_ptr<udp_peer> bind_fixed_port(std::uint16_t port,
                                                        std::chrono::milliseconds patience, int& error);

// The IPv4 socket address of address (dotted) and port, in network order.
[[nodiscard]] sockaddr_in ipv4(const char* address, std::uint16_t port);

// 127.0.0.1 and port, in network order.
[[nodiscard]] sockaddr_in loopback(std::uint16_t port);

}  // namespace test
