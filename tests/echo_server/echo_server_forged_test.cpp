// Forged and reflected traffic at the echo server, on a free loopback port,
// in a network namespace of the test's own and on a real network of the
// test's own (remote_clients_fixture.hpp):
// - a datagram from one of the server's own sockets, or from port 0, gets
//   no answer, so the server never echoes itself, and two servers forged
//   at each other stop after two datagrams;
// - refused sources get no answer and open no session: ports below 1024
//   and NFS's 2049, where services that answer everything live, and
//   addresses that nobody sends from (0.0.0.0, the limited broadcast,
//   multicast groups, 240.0.0.0/4);
// - forged newcomers, never established, give way among themselves,
//   however many come and from whatever address, the client's own
//   included; forged sessions established after the client, by a squat or
//   a sweep of the session ports, give way before it;
// - an echo of a session's recent answer, exact or with a line break added,
//   never establishes the session, so a loop with a reflector gives way
//   first, and a session answers at most 4 exact echoes a second.
// The rules themselves are tables of session_rules_test.cpp (the refused
// and own sources, the echoes, the give-way order); these cases show that
// the sockets obey them.

#include "case_names.hpp"
#include "child_process.hpp"
#include "descriptor_limit.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "forged_datagram.hpp"
#include "proc_readings.hpp"
#include "programs.hpp"
#include "reflector.hpp"
#include "remote_clients_fixture.hpp"
#include "syscall_trace.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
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
// Far more forged newcomers than the table holds.
constexpr std::size_t forged_newcomers = 3 * most_sessions;
// Ports of the own host's namespace, which is the test's own: they are free in there.
constexpr std::uint16_t first_port = 7154;
constexpr std::uint16_t second_port = 7155;

// The ports of a forged datagram's source and destination.
enum class forged_port { service, session, zero };

struct forged_case : test::named_row {
    forged_port source;
    forged_port destination;
};

class EchoServerForgedSourceTest : public EchoServerTest,
                                   public ::testing::WithParamInterface<forged_case> {};

// A datagram that claims to come from one of the server's own sockets, or
// from port 0, gets no answer: an answer to itself would echo for ever, the
// server busy with nothing else. Its processor time over the next second
// bounds such a loop; its clients, old and new, are still answered.
TEST_P(EchoServerForgedSourceTest, DoesNotAnswerItself)
{
    std::string reason;
    if (!test::raw_sockets_available(reason))
        GTEST_SKIP() << reason;
    test::udp_peer client;
    const auto opened = ask(client, server_.port(), "open\n");
    ASSERT_TRUE(opened);
    const std::uint16_t session = opened->from_port();
    const auto port_of = [&](forged_port which) {
        return which == forged_port::service   ? server_.port()
               : which == forged_port::session ? session
                                               : std::uint16_t{0};
    };

    const test::processor_reading before = test::read_processor(server_.process());
    ASSERT_EQ(test::send_forged_datagram(test::loopback(port_of(GetParam().source)),
                                         test::loopback(port_of(GetParam().destination)), "forged\n"),
              0);
    const auto stray = client.receive(1s);
    EXPECT_FALSE(stray) << "the client got '" << stray->bytes << "' from port " << stray->from_port();
    EXPECT_TRUE(test::stays_idle(server_.process(), before, 0.25)) << "after the forged datagram";

    const auto again = ask(client, server_.port(), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), session) << "the client lost its session";
    test::udp_peer newcomer;
    const auto answer = ask(newcomer, server_.port(), "new\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, "new");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, EchoServerForgedSourceTest,
    ::testing::Values(forged_case{"ServicePortToService", forged_port::service, forged_port::service},
                      forged_case{"ServicePortToSession", forged_port::service, forged_port::session},
                      forged_case{"SessionPortToService", forged_port::session, forged_port::service},
                      forged_case{"SessionPortToSession", forged_port::session, forged_port::session},
                      forged_case{"PortZeroToService", forged_port::zero, forged_port::service},
                      forged_case{"PortZeroToSession", forged_port::zero, forged_port::session}),
    test::case_name{});

using EchoServerOwnHostTest = EchoServerOwnHostFixture;

// Two servers on one host, and one datagram forged from the second's
// service to the first's: the first answers from its session, the second
// answers that session from one of its own, and the first's session, which
// hears its client alone, drops it. Neither stays busy, and the first
// keeps its real client's session.
TEST_F(EchoServerOwnHostTest, TwoServersForgedAtEachOtherStopAfterTwoDatagrams)
{
    const auto first = start_server("127.0.0.1", first_port);
    const auto second = start_server("127.0.0.1", second_port);
    ASSERT_TRUE(first && second);
    const auto client = make_client();
    ASSERT_TRUE(client);
    const auto opened = ask(*client, test::loopback(first_port), "open\n");
    ASSERT_TRUE(opened);

    const test::processor_reading first_before = test::read_processor(*first);
    const test::processor_reading second_before = test::read_processor(*second);
    ASSERT_EQ(forge(test::loopback(second_port), test::loopback(first_port)), 0);
    const auto stray = client->receive(3s);
    EXPECT_FALSE(stray) << "the client got '" << stray->bytes << "' from port " << stray->from_port();
    EXPECT_TRUE(test::stays_idle(*first, first_before, 0.1));
    EXPECT_TRUE(test::stays_idle(*second, second_before, 0.1));

    const auto again = ask(*client, test::loopback(first_port), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), opened->from_port()) << "the client lost its session";
    test::expect_still_serving(*first);
    test::expect_still_serving(*second);
}

struct service_port_case : test::named_row {
    std::uint16_t port;  // of a service that answers whatever reaches it
};

class EchoServerServicePortTest : public EchoServerCrowdTableFixture,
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

struct source_case : test::named_row {
    source_path path;
    const char* address;
    std::uint16_t port;
    bool answered;
};

class EchoServerSourceTest : public EchoServerCrowdTableFixture,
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
    const sockaddr_in source = test::ipv4(row.address, row.port);
    int sent = 0;
    switch (row.path) {
    case source_path::socket:
        sender->send_to(service(), "source\n");
        break;
    case source_path::frame:
        in_clients([&] {
            sent = test::send_forged_frame(clients_end_, source, test::ipv4("255.255.255.255", service_port),
                                           "source\n");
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

using EchoServerReflectorTest = EchoServerCrowdTableFixture;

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

using EchoServerForgedNewcomerTest = EchoServerCrowdTableFixture;

// Newcomers forged from addresses of their own, far more than the table
// holds, never hear their answers, so none is established: they take every
// other slot and give way among themselves. The established client is
// still answered on its session port, and so is a new ordinary client.
TEST_F(EchoServerForgedNewcomerTest, NewcomersFromAddressesOfTheirOwnLeaveEstablishedClient)
{
    std::uint16_t session = 0;
    const auto client = establish_client(client_address, session);
    ASSERT_TRUE(client);
    forge_newcomers(forged_newcomers);
    EXPECT_TRUE(test::sessions_become(*server_, most_sessions))
        << "the forged newcomers did not fill the table";
    EXPECT_TRUE(still_answered(*client, session));

    const auto newcomer = make_client(second_client_address);
    ASSERT_TRUE(newcomer);
    const auto answer = ask(*newcomer, service(), "new\n");
    ASSERT_TRUE(answer) << "a new client was not answered after the forged newcomers";
    EXPECT_TRUE(still_answered(*newcomer, answer->from_port()));
    EXPECT_TRUE(still_answered(*client, session));
}

// With the table full, newcomers forged from the established client's own
// address on many other ports make its host the one with the most sessions;
// they are not established, so they give way among themselves (the client's
// host refuses their answers, which ends them too), and the client keeps
// its session.
TEST_F(EchoServerForgedNewcomerTest, NewcomersFromClientsOwnAddressLeaveItsSession)
{
    std::uint16_t session = 0;
    const auto client = establish_client_in_full_table(most_sessions, session);
    ASSERT_TRUE(client);
    for (std::size_t i = 0; i < 2 * most_sessions; ++i) {
        const auto port = static_cast<std::uint16_t>(newcomer_port + 1 + i);
        if (port == client->port())
            continue;
        forge(test::ipv4(client_address, port), service());
        if ((i + 1) % most_sessions == 0) {
            ASSERT_TRUE(service_drained()) << "after newcomer " << i;
        }
    }
    ASSERT_TRUE(service_drained());
    EXPECT_TRUE(still_answered(*client, session));
}

// What a forger's sweep of the session ports does: it sends as a forged
// client to every port of the server's host, and lands on that client's
// session port, which establishes the forged session. The test sends to
// each forged session's own port straight away, the one datagram of the
// sweep that counts (the server's host drops the rest).
TEST_F(EchoServerForgedNewcomerTest, SweptForgedSessionsGiveWayBeforeOlderClient)
{
    std::uint16_t session = 0;
    const auto client = establish_client_in_full_table(most_sessions, session);
    ASSERT_TRUE(client);
    const std::vector<std::uint16_t> forged_sessions = establish_forged_newcomers();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(forged_sessions.size(), most_sessions - 1)
        << "the server's sockets do not show every forged session";
    // The client speaks after the sweep; it was established first all the same.
    ASSERT_TRUE(still_answered(*client, session));

    std::uint16_t newcomer_session = 0;
    const auto newcomer = establish_client(second_client_address, newcomer_session);
    ASSERT_TRUE(newcomer) << "a new client was not answered after the sweep";
    EXPECT_TRUE(still_answered(*client, session)) << "the older client gave way to a swept forged session";
    std::size_t forged_left = 0;
    for (const test::udp_socket_entry& socket : test::udp_sockets_of(server_->pid()))
        forged_left += socket.peer_port == newcomer_port ? 1 : 0;
    EXPECT_EQ(forged_left, most_sessions - 2) << "not one swept forged session gave way to the newcomer";
}

using EchoServerForgerTest = EchoServerCrowdTableFixture;

// The squat: every other session of a full table is a forged newcomer
// whose session the forger establishes with a datagram to its own port (as
// a sweep of the session ports does), after the client. Forged newcomers
// after that push out the squat established last and then one another,
// and the client, established first, keeps its session.
TEST_F(EchoServerForgerTest, SquatEstablishedAfterClientLeavesItsSession)
{
    constexpr std::size_t later_newcomers = 100;
    std::uint16_t session = 0;
    const auto client = establish_client_in_full_table(most_sessions, session);
    ASSERT_TRUE(client);
    const std::vector<std::uint16_t> squat = establish_forged_newcomers();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(squat.size(), most_sessions - 1) << "the server's sockets do not show every forged session";
    forge_newcomers(later_newcomers, most_sessions);
    expect_unharmed(*client, session);
}

// A table of 1,024, of which 1,000 established clients hold sessions, on
// the clients' network of hosts, several on each address.
constexpr std::size_t crowd_table = 1024;
constexpr std::size_t crowd_clients = 1000;
constexpr std::size_t crowd_hosts = 250;
constexpr std::size_t crowd_newcomers = 10000;

class EchoServerForgerCrowdTest : public EchoServerCrowdTableFixture {
protected:
    [[nodiscard]] test::spawn_options server_options() const override { return test::table_of(crowd_table); }
};

// Ten thousand newcomers forged from addresses of their own take and give
// up the table's few free sessions among themselves: every one of the
// 1,000 established clients is still answered on its own session port.
TEST_F(EchoServerForgerCrowdTest, TenThousandNewcomersLeaveThousandEstablishedClients)
{
    // Each client is a socket of the test's own, beside those it holds.
    constexpr rlim_t own_spare = 64;
    const test::raised_descriptor_limit own_limit(crowd_clients + own_spare +
                                                  test::descriptors_of(getpid()).size());
    if (!own_limit.raised())
        GTEST_SKIP() << own_limit.failure();
    std::vector<std::unique_ptr<test::udp_peer>> clients;
    std::vector<std::uint16_t> sessions;
    for (std::size_t i = 0; i < crowd_clients; ++i) {
        std::uint16_t session = 0;
        clients.push_back(establish_client(client_host(i % crowd_hosts), session));
        ASSERT_TRUE(clients.back()) << "client " << i;
        sessions.push_back(session);
    }
    forge_newcomers(crowd_newcomers);
    EXPECT_TRUE(test::sessions_become(*server_, crowd_table))
        << "the forged newcomers did not fill the table";
    // A few failures tell the fault; the rest would wait out their deadlines.
    constexpr std::size_t failures_told = 3;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < crowd_clients && failures < failures_told; ++i) {
        const testing::AssertionResult answered = still_answered(*clients[i], sessions[i]);
        if (!answered) {
            ADD_FAILURE() << "client " << i << " of " << crowd_clients << ": " << answered.message();
            ++failures;
        }
    }
    std::uint16_t newcomer_session = 0;
    EXPECT_TRUE(establish_client(second_client_address, newcomer_session))
        << "an ordinary client was not answered after the forged newcomers";
}

struct loop_case : test::named_row {
    std::size_t payloads;  // different lines in flight between the session and the reflector
    test::reflection reflection;
};

class EchoServerForgerLoopTest : public EchoServerCrowdTableFixture,
                                 public ::testing::WithParamInterface<loop_case> {};

// One forged datagram for each payload, from a reflector's address to the
// service, sets the reflector and the session that answers it sending each
// other those lines; the datagrams come at once, while the server is
// stopped, so that every line is in flight before the first comes back.
// What the reflector sends back is one of the session's recent answers, as
// it was or with a line break added, which never establishes a session,
// however many different lines are in flight (the session remembers its
// last 64). So the loop's session, the only one never established in a
// full table, is the first to give way, before the clients established
// after the loop began; were it established, the one of them established
// last would go instead.
TEST_P(EchoServerForgerLoopTest, LoopNeverEstablishesItsSession)
{
    auto socket = make_client(second_client_address);
    ASSERT_TRUE(socket);
    const test::reflector loop(std::move(socket), GetParam().reflection);
    ASSERT_TRUE(while_stopped([&] {
        for (std::size_t i = 0; i < GetParam().payloads; ++i)
            forge(loop.socket().address(), service(), "loop " + std::to_string(i) + "\n");
        return service_datagram_arrives();
    }));
    ASSERT_TRUE(loop.hears(GetParam().payloads)) << "the forged datagrams were not all answered";
    std::vector<std::unique_ptr<test::udp_peer>> clients;
    std::vector<std::uint16_t> sessions;
    for (std::size_t i = 0; i + 1 < most_sessions; ++i) {
        std::uint16_t session = 0;
        clients.push_back(establish_client(client_host(i), session));
        ASSERT_TRUE(clients.back()) << "client " << i;
        sessions.push_back(session);
    }
    ASSERT_TRUE(test::sessions_become(*server_, most_sessions));
    ASSERT_TRUE(holds_session_of(loop.socket().address())) << "the loop's session closed before the newcomer";

    std::uint16_t newcomer_session = 0;
    const auto newcomer = establish_client(client_host(most_sessions - 1), newcomer_session);
    ASSERT_TRUE(newcomer) << "an ordinary client was not answered after the loop";
    EXPECT_FALSE(holds_session_of(loop.socket().address()))
        << "the loop's session did not give way first: the loop established it";
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_TRUE(still_answered(*clients[i], sessions[i])) << "client " << i;
}

INSTANTIATE_TEST_SUITE_P(Reflectors, EchoServerForgerLoopTest,
                         ::testing::Values(loop_case{"OnePayload", 1, test::reflection::exact},
                                           loop_case{"TwoPayloads", 2, test::reflection::exact},
                                           loop_case{"SeventeenPayloads", 17, test::reflection::exact},
                                           loop_case{"SixtyFourPayloads", 64, test::reflection::exact},
                                           loop_case{"LineBreakAdded", 2,
                                                     test::reflection::line_break_added}),
                         test::case_name{});

// The most answers to exact echoes that a session sends in a window of so
// many seconds, at 4 a second: 4 for each second that the window spans,
// with a top-up of the allowance at each edge, and the 4 of a top-up just
// before it.
std::size_t most_echo_answers(std::chrono::milliseconds window)
{
    const auto seconds = static_cast<std::size_t>((test::scaled(window) + 999ms) / 1s);
    return 4 * (seconds + 2);
}

// A session answers at most 4 exact echoes a second. Two forged lines start
// a loop through a reflector that sends back what it gets, and the
// reflector's socket sends the session's answer to the first back again
// and again besides, as a reflector that repeats itself, or a second one
// on that address and port, would: the reflector hears the answers to the
// two lines and then at most 4 a second, in the first second and in a
// window after it. Only that line is sent again, so that each second's 4
// answers go to it and keep it among the session's recent answers: a line
// that the session has not sent for 2 s is speech.
TEST_F(EchoServerForgerTest, ExactEchoesAreAnsweredAtMostFourTimesASecond)
{
    constexpr std::size_t forged_lines = 2;
    constexpr std::array<std::string_view, forged_lines> answers = {"loop a", "loop b"};
    constexpr auto window = 3s;
    constexpr int echo_gap_ms = 5;
    std::uint16_t session = 0;
    const auto client = establish_client(client_address, session);
    ASSERT_TRUE(client);
    auto socket = make_client(second_client_address);
    ASSERT_TRUE(socket);
    const test::reflector loop(std::move(socket));
    for (const std::string_view answer : answers)
        forge(loop.socket().address(), service(), std::string(answer) + "\n");
    ASSERT_TRUE(loop.hears(forged_lines)) << "the forged datagrams started no loop";
    const sockaddr_in loop_session = server_port(loop.last_sender_port());

    // Sends the first answer back for duration, or until the reflector has
    // heard more than most; returns how many it heard meanwhile.
    const auto echo_for = [&](std::chrono::milliseconds duration, std::size_t most) {
        const std::size_t before = loop.heard();
        const auto end = std::chrono::steady_clock::now() + test::scaled(duration);
        while (std::chrono::steady_clock::now() < end && loop.heard() <= before + most) {
            loop.socket().send_to(loop_session, answers.front());
            // Spaces the echoes over the window; nothing waits for them.
            pollfd none{-1, 0, 0};
            poll(&none, 1, echo_gap_ms);
        }
        return loop.heard() - before;
    };
    const std::size_t first_second = echo_for(1s, most_echo_answers(1s));
    EXPECT_LE(first_second, most_echo_answers(1s)) << "exact echoes answered in the first second";
    const std::size_t later = echo_for(window, most_echo_answers(window));
    EXPECT_LE(later, most_echo_answers(window))
        << "exact echoes answered in " << test::describe_deadline(window) << ", at most 4 a second";
    EXPECT_GE(later, 1U) << "the session answered no exact echo in " << test::describe_deadline(window);
    expect_unharmed(*client, session, client_host(0));
}

}  // namespace
