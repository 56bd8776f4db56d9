// A socket that sends each datagram back to whoever sent it, as an RFC 862
// echo service or any reflector does, on a thread of its own until the
// object goes: the peer that a forger sets against the echo server. Some
// reflectors send a line back with a line break of their own at its end,
// as a line-oriented service does.
#pragma once

#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace test {

using namespace std::chrono_literals;

// What a reflector sends back: the datagram as it came, or with a line
// break added at its end.
enum class reflection { exact, line_break_added };

class reflector {
public:
    // Starts reflecting on socket, which it keeps, each datagram as how says.
    explicit reflector(std::unique_ptr<udp_peer> socket, reflection how = reflection::exact);
    ~reflector();
    reflector(const reflector&) = delete;
    reflector& operator=(const reflector&) = delete;

    [[nodiscard]] const udp_peer& socket() const { return *socket_; }
    // How many datagrams it has heard so far.
    [[nodiscard]] std::size_t heard() const { return heard_.load(); }
    // The port of the last datagram's sender, 0 before the first.
    [[nodiscard]] std::uint16_t last_sender_port() const { return last_sender_port_.load(); }

    // Waits until it has heard at least count datagrams.
    [[nodiscard]] testing::AssertionResult hears(std::size_t count,
                                                 std::chrono::milliseconds timeout = 2s) const;

private:
    void reflect();

    std::unique_ptr<udp_peer> socket_;
    reflection how_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> heard_{0};
    std::atomic<std::uint16_t> last_sender_port_{0};
    std::thread thread_;
};

}  // namespace test
