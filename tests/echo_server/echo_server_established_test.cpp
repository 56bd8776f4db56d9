// What a third party can send to the echo server's clients' sessions, on a
// real network of the test's own (remote_clients_fixture.hpp): forged ICMP
// errors, datagrams forged from a well-known service or from addresses that
// nobody sends from, a reflector that answers every answer, and a stranger
// that lands on a session socket before it is connected. A session whose
// client has sent to its session port is established; none of this closes
// it or pushes it out, and the client's next line to its session port is
// answered.

#include "case_names.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "forged_datagram.hpp"
#include "proc_readings.hpp"
#include "programs.hpp"
#include "reflector.hpp"
#include "remote_clients_fixture.hpp"
#include "server_socket.hpp"
#include "syscall_trace.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

#include "rows_by_name.hpp"

using namespace std::chrono_literals;
using namespace test::hosts;
using test::ask;

// The table that the crowds of these cases fill (echo_server_process.hpp).
constexpr std::size_t most_sessions = test::crowd_sessions;

using EchoServerThirdPartyFixture = EchoServerCrowdTableFixture;

struct service_port_case {
    const char* name;
    std::uint16_t port;  // of a service that answers whatever reaches it
};

class EchoServerServicePortTest : public EchoServerThirdPartyFixture,
                                  public ::testing::WithParamInterface<service_port_case> {};

// A datagram forged from a well-known service's port of another host, where
// that service answers everything (an RFC 862 echo, chargen), would set the
// two answering each other for ever. The service hears nothing from the
// server, and the established client is still answered.
TEST_P(EchoServerServicePortTest, ForgedFromServicePortStartsNoLoop)
{
    std::uint16_t session = 0;
    const auto client = establish_client(client_address, session);
    ASSERT_TRUE(client);
    auto socket = make_client(second_client_address, GetParam().port);
    ASSERT_TRUE(socket);
    const test::reflector echo(std::move(socket));
    int sent = -1;
    in_clients([&] { sent = test::send_forged_datagram(echo.socket().address(), service(), "forged\n"); });
    ASSERT_EQ(sent, 0) << std::strerror(sent);
    ASSERT_TRUE(service_drained());
    EXPECT_TRUE(still_answered(*client, session));
    EXPECT_FALSE(echo.hears(1, 1s)) << "the server answered port " << GetParam().port;
    EXPECT_TRUE(test::sessions_become(*server_, 1));
}

INSTANTIATE_TEST_SUITE_P(Services, EchoServerServicePortTest,
                         ::testing::Values(service_port_case{"Echo", 7}, service_port_case{"Chargen", 19}),
                         test::case_name{});

// The way that a datagram takes to the server: from a socket of the
// clients' host bound to the source; in a frame of its own on the clients'
// end of the link, to the limited broadcast; or forged with its IP header
// on the server's own loopback, where the system checks no source.
enum class source_path { socket, frame, own_loopback };

struct source_case {
    const char* name;
    source_path path;
    const char* address;
    std::uint16_t port;
    bool answered;
};

class EchoServerSourceTest : public EchoServerThirdPartyFixture,
                             public ::testing::WithParamInterface<source_case> {};

// A source port below 1024, or NFS's 2049, is where well-known services
// live; 0.0.0.0, the limited broadcast, a multicast group and the reserved
// 240.0.0.0/4 are no one's source. Such a datagram gets no answer and opens
// no session, which strace shows: the server connects no socket for it (a
// session to a broadcast address, or to a group that has no route, would
// fail to connect, and answer nothing either, but a session tried for it
// may push out another).
// An ordinary port and an ordinary address on each way are answered.
TEST_P(EchoServerSourceTest, ServicePortsAndImpossibleSourcesOpenNoSession)
{
    if (const std::string why = test::strace_unusable(test::server_path()); !why.empty())
        GTEST_SKIP() << why;
    const source_case& row = GetParam();
    std::uint16_t session = 0;
    const auto client = establish_client(client_address, session);
    ASSERT_TRUE(client);
    std::unique_ptr<test::udp_peer> sender;
    if (row.path == source_path::socket) {
        sender = make_client(row.address, row.port);
        ASSERT_TRUE(sender);
    }

    test::attached_trace tracer(server_->pid(), "connect");
    if (!tracer.attached())
        GTEST_SKIP() << tracer.failure();
    const sockaddr_in source = test::loopback(row.port, row.address);
    int sent = 0;
    switch (row.path) {
    case source_path::socket:
        sender->send_to(service(), "source\n");
        break;
    case source_path::frame:
        in_clients([&] {
            sent = test::send_forged_frame(clients_end_, source,
                                           test::loopback(service_port, "255.255.255.255"), "source\n");
        });
        break;
    case source_path::own_loopback:
        in_server_host(
            [&] { sent = test::send_spoofed_datagram(source, test::loopback(service_port), "source\n"); });
        break;
    }
    ASSERT_EQ(sent, 0) << std::strerror(sent);
    // The service socket hands datagrams over in order: once the client is
    // answered there, the source's datagram has been read.
    const auto barrier = ask(*client, service(), "after\n");
    ASSERT_TRUE(barrier);
    EXPECT_EQ(barrier->from_port(), session);
    if (sender && row.answered) {
        std::optional<test::datagram> answer;
        EXPECT_TRUE(test::receive_within(*sender, 2s, answer)) << "expected an answer on port " << row.port;
    } else if (sender) {
        const auto stray = sender->receive(1s);
        EXPECT_FALSE(stray) << "port " << row.port << " got '" << stray->bytes << "'";
    }
    tracer.detach();
    const std::vector<test::traced_call> calls = tracer.calls();
    const auto connects = std::count_if(calls.begin(), calls.end(),
                                        [](const test::traced_call& call) { return call.name == "connect"; });
    EXPECT_EQ(connects, row.answered ? 1 : 0)
        << "sessions connected for " << row.address << " port " << row.port;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, EchoServerSourceTest,
    ::testing::Values(
        source_case{"Port1", source_path::socket, client_address, 1, false},
        source_case{"Port1023", source_path::socket, client_address, 1023, false},
        source_case{"Port2049", source_path::socket, client_address, 2049, false},
        source_case{"Port1024", source_path::socket, client_address, 1024, true},
        source_case{"Port65535", source_path::socket, client_address, 65535, true},
        // Across a link the system drops these sources before any socket,
        // but for 0.0.0.0 to the limited broadcast, as a host without an
        // address asks for one.
        source_case{"UnspecifiedAddress", source_path::frame, "0.0.0.0", 5000, false},
        source_case{"FrameFromClientAddress", source_path::frame, client_address, 5000, true},
        source_case{"LimitedBroadcast", source_path::own_loopback, "255.255.255.255", 5000, false},
        source_case{"MulticastGroup", source_path::own_loopback, "224.0.0.251", 5000, false},
        source_case{"ReservedAddress", source_path::own_loopback, "240.0.0.1", 5000, false},
        source_case{"LastReservedAddress", source_path::own_loopback, "255.255.255.254", 5000, false},
        source_case{"LoopbackAddress", source_path::own_loopback, "127.0.0.9", 5000, true}),
    test::case_name{});

using EchoServerReflectorTest = EchoServerThirdPartyFixture;

// A reflector on an ordinary high port, set against the server by one
// forged datagram, sends each answer back from its client's address to the
// session port. A datagram that is one of the session's recent answers
// neither establishes nor refreshes the session, and is answered four times
// a second at most: the loop's session stays never established and least
// recently used, and with the table full it is the first to give way,
// before a real client that asked only the service port and before one that
// established after the loop began.
TEST_F(EchoServerReflectorTest, LoopWithReflectorGivesWayFirst)
{
    constexpr std::uint16_t reflector_port = 5555;
    std::vector<std::unique_ptr<test::udp_peer>> others;
    std::vector<std::uint16_t> other_sessions;
    for (std::size_t i = 0; i + 3 < most_sessions; ++i) {
        std::uint16_t session = 0;
        others.push_back(establish_client(client_host(i), session));
        ASSERT_TRUE(others.back()) << "client " << i;
        other_sessions.push_back(session);
    }
    auto socket = make_client(second_client_address, reflector_port);
    ASSERT_TRUE(socket);
    const test::reflector loop(std::move(socket));
    forge(loop.socket().address(), service(), "loop\n");
    ASSERT_TRUE(loop.hears(3)) << "the forged datagram started no loop";

    std::uint16_t asked_session = 0;
    const auto asked = make_client(client_host(most_sessions));
    ASSERT_TRUE(asked);
    const auto opened = ask(*asked, service(), "open\n");
    ASSERT_TRUE(opened);
    asked_session = opened->from_port();
    std::uint16_t session = 0;
    const auto client = establish_client(client_address, session);
    ASSERT_TRUE(client);
    ASSERT_TRUE(test::sessions_become(*server_, most_sessions));

    const auto newcomer = make_client(client_host(most_sessions + 1));
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(ask(*newcomer, service(), "new\n"));
    EXPECT_FALSE(holds_session_of(loop.socket().address())) << "the loop's session did not give way";
    const auto again = ask(*asked, service(), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), asked_session) << "the client that asked the service lost its session";
    EXPECT_TRUE(still_answered(*client, session));
    EXPECT_TRUE(still_answered(*others.front(), other_sessions.front()));
}

}  // namespace
