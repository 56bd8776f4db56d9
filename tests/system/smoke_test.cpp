#include "child_process.hpp"
#include "forged_datagram.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(SmokeTest, LineGoesOutAndAnswerComesBack)
{
    test::udp_peer server;
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())});
    client.write_input("hello\n");
    std::optional<test::datagram> line;
    ASSERT_TRUE(test::receive_within(server, 2s, line)) << "expected datagram 'hello\\n'";
    EXPECT_EQ(line->bytes, "hello\n");
    server.send_to(line->from, "world");
    EXPECT_TRUE(client.wait_output_contains(test::trace("recv", server.port(), "world\n")))
        << client.output();
    client.close_input();
    EXPECT_TRUE(client.running());
}

}  // namespace

namespace {

// The forging helper itself: a datagram arrives with the source it was given,
// port 0 and the receiver's own port among them.
TEST(ForgedDatagramTest, ArrivesWithTheForgedSource)
{
    std::string reason;
    if (!test::raw_sockets_available(reason))
        GTEST_SKIP() << reason;
    test::udp_peer receiver;
    for (const std::uint16_t source_port : {std::uint16_t{0}, receiver.port()}) {
        ASSERT_EQ(test::send_forged_datagram(test::loopback(source_port), receiver.address(), "forged"), 0);
        std::optional<test::datagram> got;
        ASSERT_TRUE(test::receive_within(receiver, 2s, got))
            << "expected the forged datagram from port " << source_port;
        EXPECT_EQ(got->bytes, "forged");
        EXPECT_EQ(got->from_port(), source_port);
    }
}

}  // namespace
