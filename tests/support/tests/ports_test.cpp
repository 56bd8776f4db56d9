// The ports that the library hands out: a free one binds, and the default
// port comes only to a case that takes its lock, which the case's name
// tells. No case here binds or sends to the default port.

#include "ports.hpp"
#include "udp_peer.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace {

TEST(FreePortTest, BindsOnLoopback)
{
    const std::uint16_t port = test::find_free_port();
    ASSERT_NE(port, 0) << "no free UDP port on 127.0.0.1";
    try {
        const test::udp_peer peer("127.0.0.1", 0, port);
        EXPECT_EQ(peer.port(), port);
    } catch (const test::bind_error& failure) {
        // Another process may have taken it since; only that is no fault.
        EXPECT_EQ(failure.code, EADDRINUSE) << failure.what();
    }
}

// The names of these cases lack the lock's word on purpose.
TEST(DefaultPortTest, FailsACaseWithoutTheLockInItsName)
{
    EXPECT_NONFATAL_FAILURE(static_cast<void>(test::default_port()), "does not take that port's lock");
}

TEST(DefaultPortTest, IsCheckedWhenAHelperIsAskedForIt)
{
    EXPECT_NONFATAL_FAILURE(test::expect_port_lock(6000), "does not take that port's lock");
}

TEST(DefaultPortTest, OtherPortsNeedNoLock)
{
    test::expect_port_lock(6001);
    test::expect_port_lock(0);
}

TEST(DefaultPortOnPort6000Test, IsTheManualsPortForACaseThatTakesTheLock)
{
    EXPECT_EQ(test::default_port(), 6000);
}

}  // namespace
