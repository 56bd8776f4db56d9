// What a blind forger, who knows a client's address and port but never
// sees an answer, can do to that client's session on a real network of the
// test's own (remote_clients_fixture.hpp), and what it cannot:
// - an ICMP error, which anyone can forge, never costs an established
//   session its place, whether it is read while the client is silent or
//   meets an answer, however many come, and when they sweep every port;
//   only a session whose own address has really left the host is answered
//   from a new one;
// - sessions never established give way first, and of established ones
//   the one established last: forged newcomers, however many, and forged
//   sessions established after the client (a squat) leave it its session;
// - an echo of a session's recent answer, exact or with a line break
//   added, never establishes the session, and a session answers at most 4
//   exact echoes a second: a loop with a reflector gains no standing, and
//   one that sends back just what it gets draws 4 answers a second at most.
// In each case the established client is still answered from its own
// session port afterwards, and an ordinary client that comes after is
// answered too.

#include "case_names.hpp"
#include "descriptor_limit.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "proc_readings.hpp"
#include "reflector.hpp"
#include "remote_clients_fixture.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

#include "rows_by_name.hpp"

using namespace std::chrono_literals;
using namespace test::hosts;

// The table that these cases fill (echo_server_process.hpp).
constexpr std::size_t most_sessions = test::crowd_sessions;

using EchoServerForgerFixture = EchoServerCrowdTableFixture;

using EchoServerForgerTest = EchoServerForgerFixture;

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

class EchoServerForgerCrowdTest : public EchoServerForgerFixture {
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

struct loop_case {
    const char* name;
    std::size_t payloads;  // different lines in flight between the session and the reflector
    test::reflection reflection;
};

class EchoServerForgerLoopTest : public EchoServerForgerFixture,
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
