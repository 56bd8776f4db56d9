// Datagrams whose source no real socket has, through the real executable. A
// datagram from the server's address and port 0 is forged: following it
// would aim every later line at port 0, where no send can go.

#include "child_process.hpp"
#include "forged_datagram.hpp"
#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

std::string trace(std::string_view verb, std::uint16_t port, std::string_view text)
{
    return std::string(verb) + " " + std::to_string(port) + " : " + std::string(text);
}

struct forged_case {
    const char* name;
    std::string payload;
    std::string printed;  // what the client shows for it
};

void PrintTo(const forged_case& row, std::ostream* out)
{
    *out << row.name;
}

class PortZeroTest : public testing::TestWithParam<forged_case> {};

TEST_P(PortZeroTest, IsPrintedButNextLineGoesToServerPort)
{
    std::string reason;
    if (!test::raw_sockets_available(reason))
        GTEST_SKIP() << reason;
    const forged_case& row = GetParam();
    test::udp_peer server;
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())});
    client.write_input("hello\n");
    const auto first = server.receive(5s);
    ASSERT_TRUE(first) << "expected datagram 'hello\\n', got nothing within 5 s";

    ASSERT_EQ(test::send_forged_datagram(test::loopback(0), first->from, row.payload), 0);
    const std::string shown = trace("send", server.port(), "hello\n") + row.printed;
    ASSERT_TRUE(client.wait_output_contains(shown, 5s))
        << "expected '" << shown << "', got '" << client.output() << "'";

    client.write_input("next\n");
    const auto next = server.receive(5s);
    ASSERT_TRUE(next) << "expected datagram 'next\\n' at the server's port, got nothing within 5 s; error '"
                      << client.error() << "'";
    EXPECT_EQ(next->bytes, "next\n");
    const std::string sent = shown + trace("send", server.port(), "next\n");
    EXPECT_TRUE(client.wait_output_contains(sent, 5s))
        << "expected '" << sent << "', got '" << client.output() << "'";
    EXPECT_TRUE(client.running()) << "the client ended: " << client.error();
}

INSTANTIATE_TEST_SUITE_P(ForgedSourceTest, PortZeroTest,
                         testing::Values(forged_case{"Payload", "forged", trace("recv", 0, "forged\n")},
                                         forged_case{"EmptyDatagram", "", trace("recv", 0, "")}),
                         [](const testing::TestParamInfo<forged_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
