// The shortest run of the client: a line goes out and the answer is
// printed, the first check that a build works at all.

#include "child_process.hpp"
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
