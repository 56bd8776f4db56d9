// What ICMP errors and failed answers do to the echo server's sessions, on
// a free loopback port, in a network namespace of the test's own and on a
// real network of the test's own (remote_clients_fixture.hpp):
// - a refusal ends a session that is not established, whether its client
//   has really gone or the error is forged, read alone or met by an answer;
//   an error that says nothing of the client's port leaves it;
// - an established session stays through every error, which anyone can
//   forge, however many come and when they sweep every port: it costs the
//   session at most the answers that it meets, and not its place among
//   established sessions;
// - an answer that fails as an ICMP error would make it fail is dropped and
//   the established session stays; one that finds the session's address
//   gone is answered again from a new session, which starts not established;
// - a session whose address has left the host, established or not, is
//   answered from a new session on the server's other address.
// What each error does on each path is a table of session_rules_test.cpp
// (SessionRulesErrorTest); these cases show that the sockets carry it out.

#include "case_names.hpp"
#include "child_process.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "forged_datagram.hpp"
#include "programs.hpp"
#include "remote_clients_fixture.hpp"
#include "syscall_trace.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <netinet/ip_icmp.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace test::hosts;
using test::ask;

// The table that the crowds of these cases fill (echo_server_process.hpp).
constexpr std::size_t most_sessions = test::crowd_sessions;
// Ports of the own host's namespace, which is the test's own: they are free in there.
constexpr std::uint16_t first_port = 7154;

// When a client's socket has gone by the time that its answer comes.
enum class gone_when { before_first_answer, after_session_opened };

struct gone_case : test::named_row {
    gone_when when;
    const char* last;           // the gone client's last datagram
    std::size_t sessions_left;  // once a newcomer has one too
};

class EchoServerGoneClientTest : public EchoServerTest, public ::testing::WithParamInterface<gone_case> {};

// A client that closes its socket before its answer comes: on loopback the
// answer draws an ICMP port unreachable at once, which the connected
// session hears of. A session that its client never sent to on the session
// port gives way, so that its slot is free. One that its client established
// stays, only in doubt, since anyone can forge that error; in doubt it gives
// way before every established session (EchoServerIcmpTest). The server is
// stopped meanwhile, so that the socket is gone before the server reads the
// datagram.
TEST_P(EchoServerGoneClientTest, RefusalEndsOnlyASessionNotEstablished)
{
    auto client = std::make_unique<test::udp_peer>();
    std::uint16_t to = server_.port();
    if (GetParam().when == gone_when::after_session_opened) {
        const auto opened = ask(*client, server_.port(), "open\n");
        ASSERT_TRUE(opened);
        to = opened->from_port();
    }
    const pid_t pid = server_.process().pid();
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    client->send_to(test::loopback(to), GetParam().last);
    client.reset();
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    // Once the newcomer is answered on its own session's port, the server
    // has answered the gone client too and read the error: the newcomer's
    // session socket was not among those that the server waited on then.
    test::udp_peer newcomer;
    const auto answer = ask(newcomer, server_.port(), "new\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, "new");
    const auto again = ask(newcomer, answer->from_port(), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), answer->from_port());
    EXPECT_TRUE(test::sessions_become(server_.process(), GetParam().sessions_left));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, EchoServerGoneClientTest,
    ::testing::Values(gone_case{"BeforeFirstAnswer", gone_when::before_first_answer, "last\n", 1},
                      gone_case{"AfterSessionOpened", gone_when::after_session_opened, "last\n", 2},
                      // A datagram of no bytes establishes as any other.
                      gone_case{"AfterEmptyDatagram", gone_when::after_session_opened, "", 2}),
    test::case_name{});

// When a forged ICMP port unreachable reaches a session, and what follows.
enum class refusal_then { nothing, client_asks };

struct refusal_case : test::named_row {
    refusal_then then;
};

class EchoServerRefusedSessionTest : public EchoServerOwnHostFixture,
                                     public ::testing::WithParamInterface<refusal_case> {};

// A session whose client has asked only the service port, and so is not
// established, hears of an ICMP port unreachable from its client and gives
// way, so that its slot is free (an established one stays: see
// EchoServerForgerErrorTest). The server is stopped while the error is
// forged, so that it finds the error where the case puts it: alone, when it
// reads the session, or when it answers the client's next datagram, which a
// new session then answers.
TEST_P(EchoServerRefusedSessionTest, RefusedSessionGivesWay)
{
    const auto server = start_server("127.0.0.1", first_port);
    ASSERT_TRUE(server);
    const auto client = make_client();
    ASSERT_TRUE(client);
    const auto opened = ask(*client, test::loopback(first_port), "open\n");
    ASSERT_TRUE(opened);

    ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
    int sent = -1;
    EXPECT_TRUE(host_->run_inside([&] {
        sent = test::send_forged_port_unreachable(test::loopback(opened->from_port()), client->address());
    })) << host_->failure();
    if (GetParam().then == refusal_then::client_asks)
        client->send_to(test::loopback(first_port), "again\n");
    ASSERT_EQ(kill(server->pid(), SIGCONT), 0);
    ASSERT_EQ(sent, 0) << std::strerror(sent);

    if (GetParam().then == refusal_then::nothing) {
        EXPECT_TRUE(test::sessions_become(*server, 0));
    } else {
        std::optional<test::datagram> answer;
        ASSERT_TRUE(test::receive_within(*client, 2s, answer)) << "expected 'again' from a new session";
        EXPECT_EQ(answer->bytes, "again");
        EXPECT_NE(answer->from_port(), opened->from_port()) << "the refused session answered";
        EXPECT_NE(answer->from_port(), first_port);
        EXPECT_TRUE(test::sessions_become(*server, 1));
    }
    test::expect_still_serving(*server);
}

INSTANTIATE_TEST_SUITE_P(Moments, EchoServerRefusedSessionTest,
                         ::testing::Values(refusal_case{"Alone", refusal_then::nothing},
                                           refusal_case{"BeforeClientAsksAgain", refusal_then::client_asks}),
                         test::case_name{});

struct icmp_case : test::named_row {
    std::uint8_t code;  // of an ICMP destination unreachable
    bool refusal;       // whether the session reads it as ECONNREFUSED
};

class EchoServerIcmpTest : public EchoServerCrowdTableFixture,
                           public ::testing::WithParamInterface<icmp_case> {};

// A session that is not established (its client asked only the service
// port, as every forged newcomer does) still ends on a refusal, so that its
// slot is free; it stays on an error that says nothing of its client's port.
TEST_P(EchoServerIcmpTest, ForgedErrorEndsOnlyARefusedSessionNotEstablished)
{
    std::uint16_t session = 0;
    const auto client = open_client(session);
    ASSERT_TRUE(client);
    ASSERT_TRUE(forge_error(*client, session, GetParam().code));
    if (GetParam().refusal) {
        EXPECT_TRUE(test::sessions_become(*server_, 0)) << "the refused session stayed";
        client->send_to(server_port(session), "again\n");
        const auto stray = client->receive(1s);
        EXPECT_FALSE(stray) << "the refused session answered '" << stray->bytes << "'";
    } else {
        EXPECT_TRUE(still_answered(*client, session));
    }
}

// Forged errors cost an established session nothing but the answers that
// they hit: it keeps its place among established sessions, whatever the
// error and however many come. Clients 0 and 1, the oldest, hear forged
// errors; the table is full of established sessions, so a newcomer takes the
// place of the one established last, client 63, and every other client
// keeps its own.
TEST_P(EchoServerIcmpTest, ForgedErrorsLeaveEstablishedSessionItsPlace)
{
    std::vector<std::unique_ptr<test::udp_peer>> clients;
    std::vector<std::uint16_t> sessions;
    for (std::size_t i = 0; i < most_sessions; ++i) {
        std::uint16_t session = 0;
        clients.push_back(establish_client(client_host(i), session));
        ASSERT_TRUE(clients.back()) << "client " << i;
        sessions.push_back(session);
    }
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(forge_error(*clients[1], sessions[1], GetParam().code));
        ASSERT_TRUE(forge_error(*clients[0], sessions[0], GetParam().code));
    }
    const auto newcomer = make_client(second_client_address);
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(ask(*newcomer, service(), "new\n"));
    EXPECT_FALSE(holds_session_of(clients[most_sessions - 1]->address()))
        << "the session established last did not give way";
    for (std::size_t i = 0; i + 1 < most_sessions; ++i)
        EXPECT_TRUE(still_answered(*clients[i], sessions[i])) << "client " << i;
}

// Errors that a connected socket hears without asking for more: a refusal
// (ECONNREFUSED), and the fatal kinds of host and network unreachable
// (EHOSTUNREACH, ENETUNREACH); plain host and network unreachable do not
// reach the socket at all.
INSTANTIATE_TEST_SUITE_P(Errors, EchoServerIcmpTest,
                         ::testing::Values(icmp_case{"PortUnreachable", ICMP_PORT_UNREACH, true},
                                           icmp_case{"CommunicationProhibited", ICMP_PKT_FILTERED, false},
                                           icmp_case{"NetworkProhibited", ICMP_NET_ANO, false}),
                         test::case_name{});

// Where a forged error meets an established session: read from its socket
// while the client is silent, or waiting there when the session answers.
enum class met_on { reading, answering };

struct error_case : test::named_row {
    std::uint8_t code;  // of an ICMP destination unreachable
    std::size_t errors;
    met_on path;
};

class EchoServerForgerErrorTest : public EchoServerCrowdTableFixture,
                                  public ::testing::WithParamInterface<error_case> {
protected:
    // Sends a line of its own from client to its session port and expects
    // its answer from there. Answers from there to asked may come first:
    // the rules let the server drop the answer that meets a forged error
    // or send it all the same, and an answer sent comes before the next.
    static testing::AssertionResult answered_past(test::udp_peer& client, std::uint16_t session,
                                                  std::string_view asked, std::size_t at_most)
    {
        const std::string line = "after the errors";
        client.send_to(server_port(session), line + "\n");
        for (std::size_t passed = 0; passed <= at_most; ++passed) {
            std::optional<test::datagram> answer;
            if (!test::receive_within(client, 2s, answer))
                return testing::AssertionFailure()
                       << "expected '" << line << "' from session port " << session << ", got nothing within "
                       << test::describe_deadline(2s);
            if (answer->from_port() != session)
                return testing::AssertionFailure()
                       << "the client was answered from port " << answer->from_port()
                       << ", not its session port " << session;
            if (answer->bytes == line)
                return testing::AssertionSuccess();
            if (answer->bytes != asked)
                return testing::AssertionFailure()
                       << "the client got '" << answer->bytes << "' for '" << line << "'";
        }
        return testing::AssertionFailure()
               << "more answers to '" << asked << "' than the " << at_most << " asked";
    }
};

// Anyone who knows a client's address and port and sweeps the session
// ports can forge ICMP errors at its session; an established session stays
// through every one, whether the server reads it while the client is
// silent or it waits for the session's next answer. For the latter the
// client asks the service while the error waits: the server reads the
// service socket first in each wake, so the session's answer to it meets
// the error, and the client's next line to its session port is answered.
TEST_P(EchoServerForgerErrorTest, ForgedErrorsLeaveEstablishedSessionAnswered)
{
    constexpr std::string_view asked = "asked";
    const error_case& row = GetParam();
    std::uint16_t session = 0;
    const auto client = establish_client(client_address, session);
    ASSERT_TRUE(client);
    const auto ask_service = [&] {
        client->send_to(service(), std::string(asked) + "\n");
        return service_datagram_arrives();
    };
    for (std::size_t i = 0; i < row.errors; ++i) {
        if (row.path == met_on::reading) {
            ASSERT_TRUE(forge_error(*client, session, row.code)) << "error " << i;
        } else {
            ASSERT_TRUE(forge_error(*client, session, row.code, ask_service)) << "error " << i;
        }
    }
    ASSERT_TRUE(service_drained());
    const std::size_t at_most = row.path == met_on::answering ? row.errors : 0;
    EXPECT_TRUE(answered_past(*client, session, asked, at_most))
        << "after " << row.errors << " forged errors";
    EXPECT_TRUE(test::sessions_become(*server_, 1));
    expect_unharmed(*client, session);
}

// A refusal (port unreachable, ECONNREFUSED), which ends a session never
// established, and the fatal kinds of host and network unreachable,
// communication prohibited (EHOSTUNREACH) and network prohibited
// (ENETUNREACH), which a connected socket hears as well; one, a pair, and a
// thousand.
INSTANTIATE_TEST_SUITE_P(
    Errors, EchoServerForgerErrorTest,
    ::testing::Values(error_case{"OneRefusalRead", ICMP_PORT_UNREACH, 1, met_on::reading},
                      error_case{"OneProhibitionRead", ICMP_PKT_FILTERED, 1, met_on::reading},
                      error_case{"OneNetworkProhibitionRead", ICMP_NET_ANO, 1, met_on::reading},
                      error_case{"TwoRefusalsRead", ICMP_PORT_UNREACH, 2, met_on::reading},
                      error_case{"ThousandRefusalsRead", ICMP_PORT_UNREACH, 1000, met_on::reading},
                      error_case{"TwoRefusalsMetByAnswers", ICMP_PORT_UNREACH, 2, met_on::answering},
                      error_case{"ThousandRefusalsMetByAnswers", ICMP_PORT_UNREACH, 1000, met_on::answering},
                      error_case{"TwoProhibitionsRead", ICMP_PKT_FILTERED, 2, met_on::reading},
                      error_case{"ThousandProhibitionsRead", ICMP_PKT_FILTERED, 1000, met_on::reading},
                      error_case{"TwoProhibitionsMetByAnswers", ICMP_PKT_FILTERED, 2, met_on::answering},
                      error_case{"ThousandProhibitionsMetByAnswers", ICMP_PKT_FILTERED, 1000,
                                 met_on::answering}),
    test::case_name{});

using EchoServerIcmpForgerTest = EchoServerCrowdTableFixture;

// A forger who knows the client but not its session port sends a port
// unreachable about an answer from every port that the server's host hands
// out (its ip_local_port_range), twice over: one of each sweep lands on
// the session, and the established session stays.
TEST_F(EchoServerIcmpForgerTest, SweptRefusalsLeaveEstablishedSession)
{
    std::uint16_t session = 0;
    const auto client = establish_client(client_address, session);
    ASSERT_TRUE(client);
    unsigned first = 0;
    unsigned last = 0;
    in_server_host([&] { std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last; });
    ASSERT_TRUE(first != 0 && first <= session && session <= last && last <= 65535)
        << "the server's host hands out ports " << first << " to " << last << ", its session holds "
        << session;
    for (int sweep = 0; sweep < 2; ++sweep) {
        ASSERT_TRUE(forge_error_sweep(*client, session, static_cast<std::uint16_t>(first),
                                      static_cast<std::uint16_t>(last), ICMP_PORT_UNREACH))
            << "sweep " << sweep;
    }
    expect_unharmed(*client, session);
}

// In a full table where every other session is a forged newcomer, never
// established, a forged error at the client's session and one more forged
// newcomer push out a forged newcomer, not the client.
TEST_F(EchoServerIcmpForgerTest, ErrorAndNewcomerInFullTableLeaveEstablishedClient)
{
    std::uint16_t session = 0;
    const auto client = establish_client_in_full_table(most_sessions, session);
    ASSERT_TRUE(client);
    ASSERT_TRUE(forge_error(*client, session, ICMP_PORT_UNREACH));
    forge_newcomers(1, most_sessions);
    expect_unharmed(*client, session);
}

struct established_failure_case : test::named_row {
    std::string inject;  // for strace, failing the next answer only
    bool kept;           // else a new session answers in its place
};

class EchoServerEstablishedAnswerTest : public EchoServerTest,
                                        public ::testing::WithParamInterface<established_failure_case> {};

// An answer of an established session that fails as an ICMP error makes it
// fail (a refusal, no way to the host or its network) is dropped, as UDP
// drops a datagram, and the session stays, only in doubt: anyone can forge
// that error. An answer that finds the session's own address gone ends the
// session as any other does, and a new one answers. The send fails on
// purpose, through strace.
TEST_P(EchoServerEstablishedAnswerTest, FailedAnswerOfEstablishedSession)
{
    if (const std::string why = test::strace_unusable(test::server_path()); !why.empty())
        GTEST_SKIP() << why;
    auto client = std::make_unique<test::udp_peer>();
    const auto opened = ask(*client, server_.port(), "open\n");
    ASSERT_TRUE(opened);
    const std::uint16_t session = opened->from_port();
    ASSERT_TRUE(ask(*client, session, "established\n"));
    test::attached_trace tracer(server_.process().pid(), "sendto", GetParam().inject);
    if (!tracer.attached())
        GTEST_SKIP() << tracer.failure();
    client->send_to_port(session, "fails\n");
    const bool failed = tracer.wait_calls([](const std::vector<test::traced_call>& calls) {
        return std::any_of(calls.begin(), calls.end(),
                           [](const test::traced_call& call) { return call.injected(); });
    });
    ASSERT_TRUE(failed) << "strace did not fail the answer";
    tracer.detach();
    if (GetParam().kept) {
        const auto stray = client->receive(1s);
        EXPECT_FALSE(stray) << "the failed answer came from port " << stray->from_port();
        const auto again = ask(*client, session, "again\n");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->from_port(), session) << "the established session gave way";
        EXPECT_TRUE(test::sessions_become(server_.process(), 1));
        return;
    }
    std::optional<test::datagram> answer;
    ASSERT_TRUE(test::receive_within(*client, 2s, answer)) << "expected 'fails' from a new session";
    EXPECT_EQ(answer->bytes, "fails");
    EXPECT_NE(answer->from_port(), session) << "the session whose address went answered";
    EXPECT_TRUE(test::sessions_become(server_.process(), 1));

    // The new session starts not established, whatever the old one was: once
    // its client has gone, a refusal ends it. The server is stopped while
    // the client asks the service port once more and goes.
    const pid_t pid = server_.process().pid();
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    client->send_to_port(server_.port(), "last\n");
    client.reset();
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    // A newcomer answered on its own session's port comes after the round
    // in which the server answered the gone client and read the refusal.
    test::udp_peer newcomer;
    const auto first = ask(newcomer, server_.port(), "new\n");
    ASSERT_TRUE(first);
    ASSERT_TRUE(ask(newcomer, first->from_port(), "again\n"));
    EXPECT_TRUE(test::sessions_become(server_.process(), 1)) << "the new session was taken as established";
}

INSTANTIATE_TEST_SUITE_P(
    Errors, EchoServerEstablishedAnswerTest,
    ::testing::Values(established_failure_case{"Refused", "sendto:error=ECONNREFUSED:when=1", true},
                      established_failure_case{"HostUnreachable", "sendto:error=EHOSTUNREACH:when=1", true},
                      established_failure_case{"NetworkUnreachable", "sendto:error=ENETUNREACH:when=1", true},
                      established_failure_case{"AddressGone", "sendto:error=EADDRNOTAVAIL:when=1", false}),
    test::case_name{});

struct address_gone_case : test::named_row {
    bool established;  // whether the client has sent to its session port first
};

class EchoServerAddressGoneTest : public EchoServerCrowdTableFixture,
                                  public ::testing::WithParamInterface<address_gone_case> {};

// An address of the server's that leaves the host takes its sessions'
// answers with it, established or not; that is no forger's doing, and the
// answers fail for good. The same client, asking on the server's other
// address, is answered from there by a new session rather than dropped for
// ever, and that session is the client's from then on.
TEST_P(EchoServerAddressGoneTest, ClientIsAnsweredFromNewSessionOnOtherAddress)
{
    std::uint16_t session = 0;
    const auto client = open_client_on_second_address(session);
    ASSERT_TRUE(client);
    if (GetParam().established) {
        const auto established = ask(*client, test::ipv4(second_server_address, session), "established\n");
        ASSERT_TRUE(established);
        ASSERT_EQ(established->from_port(), session);
    }
    ASSERT_NO_FATAL_FAILURE(remove_second_server_address());

    std::uint16_t new_session = 0;
    for (const char* text : {"after\n", "again\n"}) {
        const auto answer = ask(*client, service(), text);
        ASSERT_TRUE(answer) << "the client's session on the removed address kept the answer";
        EXPECT_EQ(answer->from.sin_addr.s_addr, service().sin_addr.s_addr);
        EXPECT_NE(answer->from_port(), session);
        if (new_session != 0) {
            EXPECT_EQ(answer->from_port(), new_session) << "the new session did not stay the client's";
        }
        new_session = answer->from_port();
    }
    expect_unharmed(*client, new_session);
}

INSTANTIATE_TEST_SUITE_P(Sessions, EchoServerAddressGoneTest,
                         ::testing::Values(address_gone_case{"NotEstablished", false},
                                           address_gone_case{"Established", true}),
                         test::case_name{});

}  // namespace
