// The forging helper itself: a datagram sent through a raw socket arrives
// with the source that it was given, even one that no real socket has.

#include "forged_datagram.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// A source port of 0, and the receiver's own port, both arrive as given.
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
