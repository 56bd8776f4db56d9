// The companion echo server as a real process on a free loopback port.

#include "asked_address_fixture.hpp"
#include "case_names.hpp"
#include "child_process.hpp"
#include "descriptor_limit.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "proc_readings.hpp"
#include "programs.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string_view>

namespace {

#include "rows_by_name.hpp"

using namespace std::chrono_literals;

// The table of the eviction cases, a crowd's (echo_server_process.hpp).
constexpr std::size_t most_sessions = test::crowd_sessions;

using test::ask;

// When a client's socket has gone by the time that its answer comes.
enum class gone_when { before_first_answer, after_session_opened };

struct gone_case {
    const char* name;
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

// Where the clients of an eviction test sit: all on 127.0.0.1, or each on
// an address of its own but the two most recent, which share one.
enum class client_hosts { one, address_each };

struct eviction_case {
    const char* name;
    client_hosts hosts;
};

class EchoServerEvictionTest : public EchoServerTest, public ::testing::WithParamInterface<eviction_case> {
protected:
    EchoServerEvictionTest() : EchoServerTest(test::table_of(most_sessions)) {}

    // The address of client i: 127.0.0.1, or 127.0.1.(i + 1), the two most
    // recent clients before the newcomer on 127.0.1.63.
    [[nodiscard]] static std::string client_address(std::size_t i)
    {
        if (GetParam().hosts == client_hosts::one)
            return "127.0.0.1";
        return "127.0.1." + std::to_string(i == most_sessions - 1 ? i : i + 1);
    }
};

// Once all sessions are taken, a new client closes the least recently used
// one of the host with the most sessions. Every loopback address is the
// server's own host, so a crowd of them is one host: the least recently used
// of all gives way, not the older session of the address that holds two
// (on separate hosts that one would, EchoServerRemoteEvictionTest). That
// client is heard no more on its old session port, whose socket the
// newcomer may have taken over; it starts over on a new port from the
// service port, and the rest keep theirs.
TEST_P(EchoServerEvictionTest, NewClientBeyondLimitEvictsLeastRecentlyUsedSession)
{
    if (GetParam().hosts != client_hosts::one && !test::second_loopback_available())
        GTEST_SKIP() << "127.0.1.x cannot be bound here";
    std::vector<std::unique_ptr<test::udp_peer>> clients;
    std::vector<std::uint16_t> sessions;
    for (std::size_t i = 0; i <= most_sessions; ++i)
        clients.push_back(std::make_unique<test::udp_peer>(client_address(i).c_str()));
    for (std::size_t i = 0; i < most_sessions; ++i) {
        const auto answer = ask(*clients[i], server_.port(), "open\n");
        ASSERT_TRUE(answer) << "client " << i;
        sessions.push_back(answer->from_port());
    }
    // The oldest session is used again, so client 1 is now the least recent.
    const auto refreshed = ask(*clients[0], server_.port(), "again\n");
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->from_port(), sessions[0]);

    const auto newcomer = ask(*clients[most_sessions], server_.port(), "new\n");
    ASSERT_TRUE(newcomer);
    sessions.push_back(newcomer->from_port());
    // The newcomer may have the port of the session that gave way.
    std::set<std::uint16_t> live(sessions.begin(), sessions.end());
    live.erase(sessions[1]);
    live.insert(newcomer->from_port());
    EXPECT_EQ(live.size(), sessions.size() - 1) << "two sessions share a port";

    for (std::size_t i = 0; i <= most_sessions; ++i) {
        if (i == 1)
            continue;
        const auto answer = ask(*clients[i], server_.port(), "still\n");
        ASSERT_TRUE(answer) << "client " << i;
        EXPECT_EQ(answer->from_port(), sessions[i]) << "client " << i << " lost its session";
    }
    // Its old session port, which the newcomer may have now, does not hear it.
    clients[1]->send_to_port(sessions[1], "old port\n");
    const auto stray = clients[1]->receive(1s);
    EXPECT_FALSE(stray) << "the evicted client got '" << stray->bytes << "' from port " << stray->from_port();
    const auto evicted = ask(*clients[1], server_.port(), "back\n");
    ASSERT_TRUE(evicted);
    EXPECT_EQ(evicted->bytes, "back");
    EXPECT_NE(evicted->from_port(), sessions[1]) << "the least recently used session was not closed";
}

INSTANTIATE_TEST_SUITE_P(Hosts, EchoServerEvictionTest,
                         ::testing::Values(eviction_case{"OneHost", client_hosts::one},
                                           eviction_case{"OneHostEach", client_hosts::address_each}),
                         test::case_name{});

// The number of sessions that udp-echo-server(1) says are open at most at
// once; 0 when the manual does not say.
std::size_t sessions_in_manual()
{
    std::ifstream manual(std::filesystem::path(UDP_CLIENT_SOURCE_DIR) / "man" / "udp-echo-server.1");
    const std::string text((std::istreambuf_iterator<char>(manual)), std::istreambuf_iterator<char>());
    std::smatch found;
    if (!std::regex_search(text, found, std::regex("[Aa]t most ([0-9]+) sessions")))
        return 0;
    return std::stoul(found[1].str());
}

// The descriptor limits that a table case starts the server with.
struct table_case {
    const char* name;
    // The soft and hard RLIMIT_NOFILE; 0 for both: as many as the manual's
    // table and the reserve take, no more.
    rlim_t soft;
    rlim_t hard;
};

class EchoServerTableTest : public ::testing::TestWithParam<table_case> {};

// As many clients as the manual says hold a session each at once; one more
// makes the least recently used of them give way. The server holds them
// with no more descriptors than the table and the reserve take; started
// with systemd's defaults, which a user's session on Debian has (1024 soft,
// 524288 hard), it raises its soft limit itself and says nothing of it.
TEST_P(EchoServerTableTest, HoldsAsManySessionsAsItsManualSays)
{
    const std::size_t sessions = sessions_in_manual();
    ASSERT_GT(sessions, 0U) << "udp-echo-server(1) does not say how many sessions are open at most";
    const rlim_t table_descriptors = static_cast<rlim_t>(sessions) + test::reserved_descriptors;
    const rlim_t soft = GetParam().soft != 0 ? GetParam().soft : table_descriptors;
    const rlim_t hard = GetParam().hard != 0 ? GetParam().hard : table_descriptors;
    if (soft < table_descriptors && test::under_tool(test::server_path()))
        GTEST_SKIP() << "under a tool such as valgrind the server's hard limit reads as its soft one, "
                     << soft << ", which it cannot raise to the " << table_descriptors
                     << " descriptors of its table";
    if (hard > test::own_descriptor_hard_limit() && geteuid() != 0)
        GTEST_SKIP() << "the server's hard limit of " << hard << " descriptors is above the test's own, "
                     << test::own_descriptor_hard_limit() << ", which only root may raise";
    // Every client is a socket of the test's own, beside those it holds already.
    constexpr rlim_t own_spare = 64;
    const test::raised_descriptor_limit own_limit(static_cast<rlim_t>(sessions) + 1 + own_spare +
                                                  test::descriptors_of(getpid()).size());
    if (!own_limit.raised())
        GTEST_SKIP() << own_limit.failure();

    test::spawn_options options;
    options.limit = test::resource_limit{RLIMIT_NOFILE, soft, hard};
    test::echo_server_process server(test::server_path(), options);
    ASSERT_TRUE(server.started()) << server.failure();
    std::vector<std::unique_ptr<test::udp_peer>> clients;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i <= sessions; ++i)
        clients.push_back(std::make_unique<test::udp_peer>());
    for (std::size_t i = 0; i < sessions; ++i) {
        const auto answer = ask(*clients[i], server.port(), "open\n");
        ASSERT_TRUE(answer) << "client " << i;
        ports.push_back(answer->from_port());
    }
    for (std::size_t i = 0; i < sessions; ++i) {
        const auto answer = ask(*clients[i], server.port(), "still\n");
        ASSERT_TRUE(answer) << "client " << i;
        ASSERT_EQ(answer->from_port(), ports[i])
            << "client " << i << " of " << sessions << " lost its session";
    }
    ASSERT_TRUE(ask(*clients[sessions], server.port(), "one more\n"));
    EXPECT_TRUE(test::sessions_become(server.process(), sessions));
    const auto first = ask(*clients[0], server.port(), "back\n");
    ASSERT_TRUE(first);
    EXPECT_NE(first->from_port(), ports[0]) << "client " << sessions << " made no session give way";
    test::expect_still_serving(server);
}

INSTANTIATE_TEST_SUITE_P(Limits, EchoServerTableTest,
                         ::testing::Values(table_case{"DescriptorsForTheTable", 0, 0},
                                           table_case{"SystemdDefaultLimits", 1024, 524288}),
                         test::case_name{});

}  // namespace
