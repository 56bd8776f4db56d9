// How the echo server answers, as a real process on a free loopback port or
// on a real network of the test's own (remote_clients_fixture.hpp):
// - an answer is the datagram's text less one trailing line break, on the
//   service port and on a session's own port alike;
// - each client has a session of its own, whose port is not the service
//   port and differs from every other client's, and the client's later
//   datagrams are answered from it wherever they are sent;
// - a session answers from the address that its client asked, or, when it
//   cannot be bound there, from the service's;
// - a session hears its client alone: a stranger on its port is not
//   answered and opens nothing, and one that lands on the socket before it
//   is connected establishes nothing.

#include "asked_address_fixture.hpp"
#include "case_names.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "proc_readings.hpp"
#include "programs.hpp"
#include "remote_clients_fixture.hpp"
#include "server_socket.hpp"
#include "syscall_trace.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <netinet/ip_icmp.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

using test::ask;

TEST_F(EchoServerTest, AnswersFromSessionPortOtherThanServicePort)
{
    test::udp_peer client;
    const auto answer = ask(client, server_.port(), "hello\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, "hello");
    EXPECT_NE(answer->from_port(), server_.port());
    EXPECT_EQ(answer->from.sin_addr.s_addr, test::loopback(0).sin_addr.s_addr);
}

// The client's later datagrams reach its session whether it sends them to
// the session port, as udp-client does, or to the service port again.
TEST_F(EchoServerTest, LaterDatagramsAnsweredFromSameSessionPortWhereverSent)
{
    test::udp_peer client;
    const auto first = ask(client, server_.port(), "one\n");
    ASSERT_TRUE(first);
    const std::uint16_t session = first->from_port();
    for (const std::uint16_t to : {server_.port(), session, server_.port()}) {
        const auto answer = ask(client, to, "again\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->from_port(), session) << "sent to port " << to;
    }
}

TEST_F(EchoServerTest, TwoClientsGetDifferentSessionPorts)
{
    test::udp_peer first;
    test::udp_peer second;
    const auto first_answer = ask(first, server_.port(), "first\n");
    const auto second_answer = ask(second, server_.port(), "second\n");
    ASSERT_TRUE(first_answer && second_answer);
    EXPECT_EQ(first_answer->bytes, "first");
    EXPECT_EQ(second_answer->bytes, "second");
    EXPECT_NE(first_answer->from_port(), second_answer->from_port());
    EXPECT_NE(first_answer->from_port(), server_.port());
    EXPECT_NE(second_answer->from_port(), server_.port());
}

struct answer_case : test::named_row {
    std::string sent;
    std::string answered;
};

class EchoServerAnswerTest : public ::testing::TestWithParam<answer_case> {};

// Each answer is one console line: the text less one trailing line break.
TEST_P(EchoServerAnswerTest, AnswersTextWithoutTrailingLineBreak)
{
    test::echo_server_process server;
    ASSERT_TRUE(server.started()) << server.failure();
    test::udp_peer client;
    client.send_to_port(server.port(), GetParam().sent);
    std::optional<test::datagram> answer;
    ASSERT_TRUE(test::receive_within(client, 2s, answer))
        << "expected an answer '" << GetParam().answered << "'";
    EXPECT_EQ(answer->bytes, GetParam().answered);
}

// A session answers the same way on its own port, a datagram of no bytes
// with one of no bytes.
TEST_P(EchoServerAnswerTest, AnswersTextWithoutTrailingLineBreakOnSessionPort)
{
    test::echo_server_process server;
    ASSERT_TRUE(server.started()) << server.failure();
    test::udp_peer client;
    const auto opened = ask(client, server.port(), "open\n");
    ASSERT_TRUE(opened);
    client.send_to_port(opened->from_port(), GetParam().sent);
    std::optional<test::datagram> answer;
    ASSERT_TRUE(test::receive_within(client, 2s, answer))
        << "expected an answer '" << GetParam().answered << "' from session port " << opened->from_port();
    EXPECT_EQ(answer->bytes, GetParam().answered);
    EXPECT_EQ(answer->from_port(), opened->from_port());
}

INSTANTIATE_TEST_SUITE_P(Texts, EchoServerAnswerTest,
                         ::testing::Values(answer_case{"Line", "hello\n", "hello"},
                                           answer_case{"NoLineBreak", "hello", "hello"},
                                           answer_case{"OnlyLastBreakGoes", "a\n\n", "a\n"},
                                           answer_case{"LineBreakAlone", "\n", ""},
                                           answer_case{"Empty", "", ""},
                                           answer_case{"BreakInside", "a\nb", "a\nb"},
                                           answer_case{"LongestClientDatagram", std::string(1022, 'x') + "\n",
                                                       std::string(1022, 'x')}),
                         test::case_name{});

struct asked_case : test::named_row {
    const char* asked;   // the address that the client sends to
    const char* client;  // the client's own address
};

class EchoServerAskedAddressTest : public EchoServerAskedAddressFixture,
                                   public ::testing::WithParamInterface<asked_case> {};

// The kernel would pick 127.0.0.1 as the source of every answer; a session
// bound to the address asked answers from there, and goes on doing so.
TEST_P(EchoServerAskedAddressTest, AnswersFromTheAddressAskedOn)
{
    test::udp_peer client(GetParam().client);
    const sockaddr_in service = test::ipv4(GetParam().asked, server_.port());
    const auto answer = ask(client, service, "hello\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, "hello");
    EXPECT_EQ(answer->from.sin_addr.s_addr, service.sin_addr.s_addr) << "answered from another address";
    EXPECT_NE(answer->from_port(), server_.port());
    for (const std::uint16_t to : {answer->from_port(), server_.port()}) {
        const auto again = ask(client, test::ipv4(GetParam().asked, to), "again\n");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->from.sin_addr.s_addr, service.sin_addr.s_addr) << "sent to port " << to;
        EXPECT_EQ(again->from_port(), answer->from_port()) << "sent to port " << to;
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, EchoServerAskedAddressTest,
                         ::testing::Values(asked_case{"FirstLoopback", "127.0.0.1", "127.0.0.1"},
                                           asked_case{"SecondLoopback", "127.0.0.2", "127.0.0.1"},
                                           asked_case{"OtherLoopbackFromSecond", "127.0.0.77", "127.0.0.2"}),
                         test::case_name{});

using EchoServerAskedAddressFallbackTest = EchoServerAskedAddressFixture;

// A session that cannot be bound to the address that its client asked
// (an address that went away just then) is bound to the service's, the
// wildcard address, and the system picks the answer's source: the client
// is answered all the same. The bind fails on purpose, through strace.
TEST_F(EchoServerAskedAddressFallbackTest, SessionThatCannotBindAskedAddressAnswersFromServiceAddress)
{
    if (const std::string why = test::strace_unusable(test::server_path()); !why.empty())
        GTEST_SKIP() << why;
    test::attached_trace tracer(server_.process().pid(), "bind", "bind:error=EADDRNOTAVAIL:when=1");
    if (!tracer.attached())
        GTEST_SKIP() << tracer.failure();
    test::udp_peer client;
    const auto answer = ask(client, test::ipv4("127.0.0.2", server_.port()), "hello\n");
    ASSERT_TRUE(answer) << "the session that could not bind its address did not answer";
    EXPECT_EQ(answer->bytes, "hello");
    EXPECT_EQ(answer->from.sin_addr.s_addr, client.address().sin_addr.s_addr)
        << "expected the source that the system picks for the client";
    EXPECT_NE(answer->from_port(), server_.port());
    EXPECT_TRUE(test::sessions_become(server_.process(), 1));
}

struct stranger_case : test::named_row {
    const char* address;  // the stranger's address
};

class EchoServerStrangerTest : public EchoServerTest, public ::testing::WithParamInterface<stranger_case> {};

// A session answers its client alone: a stranger that sends to the session
// port gets no answer, opens no session there and leaves the client its own.
// Two servers that answer each other thus stop after two datagrams, each
// answer going to a session that does not hear the other's.
TEST_P(EchoServerStrangerTest, StrangerOnSessionPortIsNotAnswered)
{
    if (GetParam().address != std::string_view("127.0.0.1") && !test::second_loopback_available())
        GTEST_SKIP() << GetParam().address << " cannot be bound here";
    test::udp_peer client;
    const auto opened = ask(client, server_.port(), "open\n");
    ASSERT_TRUE(opened);
    test::udp_peer stranger(GetParam().address);
    stranger.send_to(test::loopback(opened->from_port()), "stranger\n");
    const auto stray = stranger.receive(1s);
    EXPECT_FALSE(stray) << "the stranger got '" << stray->bytes << "' from port " << stray->from_port();
    EXPECT_TRUE(test::sessions_become(server_.process(), 1));
    const auto again = ask(client, opened->from_port(), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), opened->from_port()) << "the client lost its session";
}

INSTANTIATE_TEST_SUITE_P(Strangers, EchoServerStrangerTest,
                         ::testing::Values(stranger_case{"OtherPort", "127.0.0.1"},
                                           stranger_case{"OtherAddress", "127.0.0.2"}),
                         test::case_name{});

using EchoServerEarlyStrangerTest = EchoServerCrowdTableFixture;

// Between the bind of a new session socket and its connect, the socket
// takes datagrams from anyone: a stranger's datagram that lands there is
// the only one that the server itself reads. It is dropped and establishes
// nothing: a refusal still ends the session. strace holds the connect back
// so that the stranger's datagram comes in that moment.
TEST_F(EchoServerEarlyStrangerTest, DatagramBeforeConnectEstablishesNothing)
{
    using namespace test::hosts;
    if (const std::string why = test::strace_unusable(test::server_path()); !why.empty())
        GTEST_SKIP() << why;
    constexpr auto connect_delay = 2s;
    const auto client = make_client(client_address);
    const auto stranger = make_client(second_client_address);
    ASSERT_TRUE(client && stranger);
    const std::vector<std::uint16_t> before = test::udp_ports_of(server_->pid());
    std::uint16_t session = 0;
    {
        // strace takes the delay in microseconds.
        const std::string delay = std::to_string(test::scaled(connect_delay).count() * 1000);
        test::attached_trace tracer(server_->pid(), "connect", "connect:delay_enter=" + delay + ":when=1");
        if (!tracer.attached())
            GTEST_SKIP() << tracer.failure();
        client->send_to(service(), "open\n");
        const auto deadline = std::chrono::steady_clock::now() + test::scaled(connect_delay);
        while (session == 0 && std::chrono::steady_clock::now() < deadline) {
            for (const std::uint16_t port : test::udp_ports_of(server_->pid()))
                if (std::find(before.begin(), before.end(), port) == before.end())
                    session = port;
        }
        ASSERT_NE(session, 0) << "no session socket bound within " << test::describe_deadline(connect_delay);
        stranger->send_to(server_port(session), "stranger\n");
        const std::vector<test::traced_call> calls = tracer.calls();
        ASSERT_TRUE(std::none_of(calls.begin(), calls.end(), [](const test::traced_call& call) {
            return call.name == "connect";
        })) << "the session was connected before the stranger's datagram came";
        std::optional<test::datagram> answer;
        ASSERT_TRUE(test::receive_within(*client, 5s, answer)) << "expected 'open' from the new session";
        EXPECT_EQ(answer->from_port(), session);
        tracer.detach();
    }
    {
        const test::server_socket socket(server_->pid(), session);
        ASSERT_TRUE(socket.drained()) << "the server did not read the stranger's datagram";
    }
    const auto stray = stranger->receive(0ms);
    EXPECT_FALSE(stray) << "the stranger got '" << stray->bytes << "'";
    ASSERT_TRUE(forge_error(*client, session, ICMP_PORT_UNREACH));
    EXPECT_TRUE(test::sessions_become(*server_, 0)) << "the stranger's datagram established the session";
}

}  // namespace
