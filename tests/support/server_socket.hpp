// A UDP socket of another process, such as a session socket of the echo
// server, seen through a copy of its descriptor (pidfd_getfd): whether a
// datagram or an error waits on it shows whether the process has read what
// came, without reading anything itself. Needs the right to trace the
// process (its parent, or root).
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace test {

using namespace std::chrono_literals;

class server_socket {
public:
    // Copies the descriptor of pid's UDP socket whose own port is port;
    // found() tells whether there is one, failure() why not.
    server_socket(pid_t pid, std::uint16_t port);
    ~server_socket();
    server_socket(const server_socket&) = delete;
    server_socket& operator=(const server_socket&) = delete;

    [[nodiscard]] bool found() const { return fd_ >= 0; }
    [[nodiscard]] const std::string& failure() const { return failure_; }

    // Waits until an error waits on the socket (an ICMP error that reached
    // it), which the process has not read yet.
    [[nodiscard]] testing::AssertionResult error_arrives(std::chrono::milliseconds timeout = 2s) const;
    // Waits until a datagram waits on the socket, which the process has not
    // read yet.
    [[nodiscard]] testing::AssertionResult datagram_arrives(std::chrono::milliseconds timeout = 2s) const;
    // Waits until nothing waits on the socket: the process has read every
    // datagram and error that came.
    [[nodiscard]] testing::AssertionResult drained(std::chrono::milliseconds timeout = 2s) const;

private:
    // Waits until the socket's poll events, reading held in, satisfy done.
    [[nodiscard]] testing::AssertionResult wait_events(bool (*done)(short), const char* what,
                                                       std::chrono::milliseconds timeout) const;

    int fd_ = -1;
    std::uint16_t port_;
    std::string failure_;
};

}  // namespace test
