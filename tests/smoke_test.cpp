/*
 * Passes one line and one answer between the client process and a UDP peer.
 */
#include "child_process.hpp"
#include "udp_peer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(SmokeTest, LineGoesOutAndAnswerComesBack)
{
    test::udp_peer server;
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())});
    client.write_input("hello\n");
    const auto line = server.receive(2s);
    ASSERT_TRUE(line) << "expected datagram 'hello\\n', got nothing within 2 s";
    EXPECT_EQ(line->bytes, "hello\n");
    // The client's address is known only from the datagram just received.
    server.send_to(line->from, "world");
    EXPECT_TRUE(client.wait_output_contains("recv " + std::to_string(server.port()) + " : world\n"))
        << client.output();
    client.close_input();
    // End of input alone must not end the client.
    EXPECT_TRUE(client.running());
}

}  // namespace
