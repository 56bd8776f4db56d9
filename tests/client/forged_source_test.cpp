// Datagrams whose source no real socket has, through the real executable. A
// datagram from the server's address and port 0 is forged: following it
// would aim every later line at port 0, where no send can go.

#include "case_names.hpp"
#include "child_process.hpp"
#include "client_with_peer.hpp"
#include "forged_datagram.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

struct forged_case : test::named_row {
    std::string payload;
    std::string printed;  // what the client shows for it
};

class PortZeroTest : public testing::TestWithParam<forged_case> {};

TEST_P(PortZeroTest, IsPrintedButNextLineGoesToServerPort)
{
    std::string reason;
    if (!test::raw_sockets_available(reason))
        GTEST_SKIP() << reason;
    const forged_case& row = GetParam();
    test::client_with_peer session;
    test::child_process& client = session.client();
    test::udp_peer& server = session.server();
    ASSERT_TRUE(session.introduce());

    ASSERT_EQ(test::send_forged_datagram(test::loopback(0), session.client_address(), row.payload), 0);
    const std::string shown = session.introduction_trace() + row.printed;
    ASSERT_TRUE(client.wait_output_contains(shown, 5s))
        << "expected '" << shown << "', got '" << client.output() << "'";

    client.write_input("next\n");
    std::optional<test::datagram> next;
    ASSERT_TRUE(test::receive_within(server, 5s, next))
        << "expected datagram 'next\\n' at the server's port; error '" << client.error() << "'";
    EXPECT_EQ(next->bytes, "next\n");
    const std::string sent = shown + test::trace("send", server.port(), "next\n");
    EXPECT_TRUE(client.wait_output_contains(sent, 5s))
        << "expected '" << sent << "', got '" << client.output() << "'";
    EXPECT_TRUE(client.running()) << "the client ended: " << client.error();
}

INSTANTIATE_TEST_SUITE_P(ForgedSourceTest, PortZeroTest,
                         testing::Values(forged_case{"Payload", "forged", test::trace("recv", 0, "forged\n")},
                                         forged_case{"EmptyDatagram", "", test::trace("recv", 0, "")}),
                         test::case_name{});

}  // namespace
