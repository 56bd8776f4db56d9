// What the echo server's suites share: a server started for each test and
// checked at its end, a question that expects an answer, and the checks of
// how the server ends.
#pragma once

#include "echo_server_process.hpp"
#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace test {

// Sends text from client to port on 127.0.0.1, or to the address to, and
// returns the answer, failing the test when none comes.
std::optional<datagram> ask(udp_peer& client, std::uint16_t port, std::string_view text);
std::optional<datagram> ask(udp_peer& client, const sockaddr_in& to, std::string_view text);

// Waits until server holds sessions session sockets beside its service
// socket, as /proc shows its sockets; fails with the count last seen.
[[nodiscard]] testing::AssertionResult sessions_become(const child_process& server, std::size_t sessions,
                                                       std::chrono::milliseconds timeout = 2s);

// Whether error is exactly one line.
[[nodiscard]] bool one_line(const std::string& error);

// Ends a server that must still be serving, and checks that it said nothing
// but where it answers: it is quiet while it serves, whatever came in.
void expect_still_serving(child_process& server);
void expect_still_serving(echo_server_process& server);

}  // namespace test

// A server on 127.0.0.1 for each test, started before it and checked after;
// a fixture derived from it may start it with options of its own, such as
// a table of a given size (table_of).
class EchoServerTest : public ::testing::Test {
protected:
    EchoServerTest() = default;
    explicit EchoServerTest(const test::spawn_options& options) : server_(test::server_path(), options) {}

    void SetUp() override { ASSERT_TRUE(server_.started()) << server_.failure(); }

    void TearDown() override
    {
        if (server_.started())
            test::expect_still_serving(server_);
    }

    test::echo_server_process server_;
};
