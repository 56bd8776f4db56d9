// The echo server on the wildcard address, asked on one of the host's
// addresses: what the server's own suites and those that run the client
// against it share.
#pragma once

#include "echo_server_fixture.hpp"
#include "programs.hpp"
#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <string>

// Whether this build of the server learns each datagram's destination.
inline constexpr bool learns_destination =
#if defined(UDP_ECHO_HAVE_IP_PKTINFO) || defined(UDP_ECHO_HAVE_IP_RECVDSTADDR)
    true;
#else
    false;
#endif

// The server on the wildcard address, asked on one of the host's addresses.
// These need the datagram's destination from the system (IP_PKTINFO or
// IP_RECVDSTADDR), which an emulator may not pass on: their suites' names
// hold "AskedAddress", so that such a run can leave them out.
class EchoServerAskedAddressFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!learns_destination)
            GTEST_SKIP() << "this system does not tell a datagram's destination; the system picks the source";
        if (const std::string why =
                test::emulation_skip(test::server_path(), test::emulation_gap::packet_info);
            !why.empty())
            GTEST_SKIP() << why;
        if (!test::second_loopback_available())
            GTEST_SKIP() << "127.0.0.2 cannot be bound here";
        ASSERT_TRUE(server_.started()) << server_.failure();
    }

    void TearDown() override
    {
        if (server_.started())
            test::expect_still_serving(server_);
    }

    test::echo_server_process server_{test::server_path(), {}, "0.0.0.0"};
};
