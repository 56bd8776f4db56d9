// Who gives way when a newcomer finds the echo server's table full, or no
// descriptor left for its session, on a free loopback port and on a real
// network of the test's own (remote_clients_fixture.hpp):
// - sessions never established give way first, and within the group that
//   gives way the host with the most sessions gives up its least recently
//   used one; hosts are counted within that group;
// - every address of the server's own host (127.0.0.0/8, its interfaces'
//   addresses and its local routes) is one host, however many its clients
//   use;
// - one host that sends from many ports, as a flood does, makes room out of
//   its own sessions, whether the table is full or the descriptors run out;
// - the descriptor limit sizes the table, which holds as many sessions as
//   udp-echo-server(1) says once the server has raised its soft limit.
// The order itself is a table of session_rules_test.cpp
// (SessionRulesGiveWayTest); these cases show that the sockets follow it.

#include "case_names.hpp"
#include "child_process.hpp"
#include "descriptor_limit.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "proc_readings.hpp"
#include "programs.hpp"
#include "remote_clients_fixture.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace test::hosts;
using test::ask;

// The table that each crowd fills (echo_server_process.hpp).
constexpr std::size_t most_sessions = test::crowd_sessions;
// Far more forged newcomers than the table holds.
constexpr std::size_t forged_newcomers = 3 * most_sessions;
// The port of the server's own host's clients, below the ephemeral range
// from which the server's sessions take theirs.
constexpr std::uint16_t local_port = 20000;

// Where the clients of an eviction case sit: on the test's own loopback,
// with the server there, all on 127.0.0.1 or each on an address of its own
// but the two most recent, which share one; or on the clients' network,
// each on a host of its own or the two most recent on one.
enum class crowd_place { loopback_one_address, loopback_address_each, remote_host_each, remote_two_on_last };

struct eviction_case : test::named_row {
    crowd_place place;
    std::size_t evicted;  // the client whose session gives way to the newcomer
};

class EchoServerEvictionTest : public EchoServerCrowdTableFixture,
                               public ::testing::WithParamInterface<eviction_case> {
protected:
    void SetUp() override
    {
        if (remote()) {
            EchoServerCrowdTableFixture::SetUp();
            return;
        }
        if (GetParam().place == crowd_place::loopback_address_each && !test::second_loopback_available())
            GTEST_SKIP() << "127.0.1.x cannot be bound here";
        local_ =
            std::make_unique<test::echo_server_process>(test::server_path(), test::table_of(most_sessions));
        ASSERT_TRUE(local_->started()) << local_->failure();
    }

    void TearDown() override
    {
        if (local_ && local_->started())
            test::expect_still_serving(*local_);
        EchoServerCrowdTableFixture::TearDown();
    }

    [[nodiscard]] static bool remote()
    {
        return GetParam().place == crowd_place::remote_host_each ||
               GetParam().place == crowd_place::remote_two_on_last;
    }

    // Client i, on 127.0.0.1, on 127.0.1.(i + 1), on host i of the clients'
    // network, the two most recent before the newcomer sharing the last
    // address but one where the case says.
    std::unique_ptr<test::udp_peer> make_crowd_client(std::size_t i)
    {
        const bool shares = i == most_sessions - 1;
        switch (GetParam().place) {
        case crowd_place::loopback_one_address:
            return std::make_unique<test::udp_peer>("127.0.0.1");
        case crowd_place::loopback_address_each:
            return std::make_unique<test::udp_peer>(
                ("127.0.1." + std::to_string(shares ? i : i + 1)).c_str());
        case crowd_place::remote_host_each:
            return make_client(client_host(i));
        case crowd_place::remote_two_on_last:
            return make_client(client_host(shares ? i - 1 : i));
        }
        return nullptr;
    }

    // The server's address on port, the service's when 0.
    [[nodiscard]] sockaddr_in at(std::uint16_t port = 0) const
    {
        if (remote())
            return port == 0 ? service() : server_port(port);
        return test::loopback(port == 0 ? local_->port() : port);
    }

    std::unique_ptr<test::echo_server_process> local_;  // the server on the test's own loopback
};

// Once all sessions are taken, a new client closes the least recently used
// session of the host with the most sessions; when every host has as many,
// the least recently used of all. None of these clients is established.
// Every loopback address is the server's own host, so a crowd of them is one
// host: the least recently used of all gives way, not the older session of
// the address that holds two. On separate hosts a host that holds two gives
// up its older one, however recently used. The client that gave way is
// heard no more on its old session port, whose socket the newcomer may have
// taken over; it starts over on a new port from the service port, and the
// rest keep theirs.
TEST_P(EchoServerEvictionTest, NewClientBeyondLimitEvictsFromHostWithMostSessions)
{
    std::vector<std::unique_ptr<test::udp_peer>> clients;
    std::vector<std::uint16_t> sessions;
    for (std::size_t i = 0; i <= most_sessions; ++i) {
        clients.push_back(make_crowd_client(i));
        ASSERT_TRUE(clients.back()) << "client " << i;
    }
    for (std::size_t i = 0; i < most_sessions; ++i) {
        const auto answer = ask(*clients[i], at(), "open\n");
        ASSERT_TRUE(answer) << "client " << i;
        sessions.push_back(answer->from_port());
    }
    // The oldest session is used again, so client 1 is now the least recent.
    const auto refreshed = ask(*clients[0], at(), "again\n");
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->from_port(), sessions[0]);

    const auto newcomer = ask(*clients[most_sessions], at(), "new\n");
    ASSERT_TRUE(newcomer);
    sessions.push_back(newcomer->from_port());

    const std::size_t evicted = GetParam().evicted;
    // The newcomer may have the port of the session that gave way.
    std::set<std::uint16_t> live(sessions.begin(), sessions.end());
    live.erase(sessions[evicted]);
    live.insert(newcomer->from_port());
    EXPECT_EQ(live.size(), sessions.size() - 1) << "two sessions share a port";
    for (std::size_t i = 0; i <= most_sessions; ++i) {
        if (i == evicted)
            continue;
        const auto answer = ask(*clients[i], at(), "still\n");
        ASSERT_TRUE(answer) << "client " << i;
        EXPECT_EQ(answer->from_port(), sessions[i]) << "client " << i << " lost its session";
    }
    // Its old session port, which the newcomer may have now, does not hear it.
    clients[evicted]->send_to(at(sessions[evicted]), "old port\n");
    const auto stray = clients[evicted]->receive(1s);
    EXPECT_FALSE(stray) << "the evicted client got '" << stray->bytes << "' from port " << stray->from_port();
    const auto back = ask(*clients[evicted], at(), "back\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes, "back");
    EXPECT_NE(back->from_port(), sessions[evicted]) << "client " << evicted << "'s session was not closed";
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, EchoServerEvictionTest,
    ::testing::Values(eviction_case{"LoopbackOneAddress", crowd_place::loopback_one_address, 1},
                      eviction_case{"LoopbackAddressEach", crowd_place::loopback_address_each, 1},
                      eviction_case{"OneHostEach", crowd_place::remote_host_each, 1},
                      eviction_case{"HostWithTwoSessions", crowd_place::remote_two_on_last,
                                    most_sessions - 2}),
    test::case_name{});

class EchoServerCrowdFixture : public EchoServerCrowdTableFixture {
protected:
    // Establishes a client of the server's own host on address: it asks
    // the service on server (an address of the server's) and then its
    // session port.
    std::unique_ptr<test::udp_peer> establish_local_client(const std::string& address, const char* server,
                                                           std::uint16_t& session)
    {
        auto client = make_local_client(address, local_port);
        if (!client)
            return nullptr;
        const auto opened = ask(*client, test::ipv4(server, service_port), "open\n");
        if (!opened)
            return nullptr;
        session = opened->from_port();
        const auto again = ask(*client, test::ipv4(server, session), "established\n");
        if (!again)
            return nullptr;
        EXPECT_EQ(again->from_port(), session);
        return client;
    }
};

struct busy_host_case : test::named_row {
    rlim_t descriptor_limit;  // RLIMIT_NOFILE in the server; 0 for the crowd's table
    // Descriptors that the server inherits, which its table does not count
    // on: they take descriptors that its table would hold, so that the
    // descriptors run out before the table is full.
    int inherited;
    std::size_t sources;  // ports of the busy host, each sending once
};

class EchoServerBusyHostTest : public EchoServerCrowdFixture,
                               public ::testing::WithParamInterface<busy_host_case> {
protected:
    void SetUp() override
    {
        if (GetParam().descriptor_limit != 0) {
            if (const std::string why = test::start_up_limit_skip(test::server_path(), RLIMIT_NOFILE,
                                                                  GetParam().descriptor_limit);
                !why.empty())
                GTEST_SKIP() << why;
        }
        EchoServerCrowdFixture::SetUp();
    }

    [[nodiscard]] test::spawn_options server_options() const override
    {
        test::spawn_options options = EchoServerCrowdFixture::server_options();
        if (GetParam().descriptor_limit != 0)
            options.limit = test::resource_limit{RLIMIT_NOFILE, GetParam().descriptor_limit};
        options.extra_open_descriptors = GetParam().inherited;
        return options;
    }
};

// One host that sends from many ports, as a flood does, makes room for its
// new sessions out of its own old ones, whether the table is full or the
// descriptors run out first: a client on another host keeps its session,
// though it has asked only the service port and so is not established, and
// the busy host's newest sessions stay too.
TEST_P(EchoServerBusyHostTest, ManySourcesOfOneHostLeaveOtherHostsSession)
{
    std::uint16_t session = 0;
    const auto client = open_client(session);
    ASSERT_TRUE(client);

    std::vector<std::unique_ptr<test::udp_peer>> sources;
    std::vector<std::uint16_t> their_sessions;
    for (std::size_t i = 0; i < GetParam().sources; ++i) {
        sources.push_back(make_client(second_client_address));
        ASSERT_TRUE(sources.back());
        const auto answer = ask(*sources.back(), service(), "source " + std::to_string(i) + "\n");
        ASSERT_TRUE(answer) << "source " << i << " of " << GetParam().sources;
        their_sessions.push_back(answer->from_port());
    }
    const auto again = ask(*client, service(), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), session) << "the busy host evicted the other host's session";
    const auto newest = ask(*sources.back(), service(), "newest\n");
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->from_port(), their_sessions.back()) << "the busy host's newest session gave way";
}

INSTANTIATE_TEST_SUITE_P(Limits, EchoServerBusyHostTest,
                         ::testing::Values(busy_host_case{"TableFull", 0, 0, forged_newcomers},
                                           busy_host_case{"DescriptorsRunOut", 20, 4, 60}),
                         test::case_name{});

using EchoServerGroupTest = EchoServerCrowdFixture;

// Hosts are counted within the group that gives way: a host whose clients
// hold established sessions, as many behind one address do, opens a new
// session that counts as its host's only one among those that are not
// established, so forged newcomers from hosts of their own push out the
// least recently used of theirs, not the new client.
TEST_F(EchoServerGroupTest, NewClientOfHostWithEstablishedSessionsKeepsItsSession)
{
    constexpr std::size_t established = 3;
    constexpr std::size_t later_newcomers = 10;
    std::vector<std::unique_ptr<test::udp_peer>> clients;
    std::vector<std::uint16_t> sessions;
    for (std::size_t i = 0; i < established; ++i) {
        std::uint16_t session = 0;
        clients.push_back(establish_client(client_address, session));
        ASSERT_TRUE(clients.back()) << "client " << i;
        sessions.push_back(session);
    }
    forge_newcomers(most_sessions - established - 1);
    const auto client = make_client(client_address);
    ASSERT_TRUE(client);
    const auto opened = ask(*client, service(), "open\n");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(test::sessions_become(*server_, most_sessions))
        << "the forged newcomers did not fill the table";
    forge_newcomers(later_newcomers, most_sessions);
    const auto again = ask(*client, service(), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), opened->from_port()) << "the new client gave way to forged newcomers";
    for (std::size_t i = 0; i < established; ++i)
        EXPECT_TRUE(still_answered(*clients[i], sessions[i])) << "client " << i;
}

struct own_host_case : test::named_row {
    const char* network;  // of the crowd's addresses, "a.b.c." before the last number
    const char* server;   // the server's address that the crowd asks
    // An ip command that makes the network the server's host's own, if any.
    std::vector<std::string> set_up;
};

class EchoServerOwnHostCrowdTest : public EchoServerCrowdFixture,
                                   public ::testing::WithParamInterface<own_host_case> {
protected:
    // Address i of the crowd.
    [[nodiscard]] static std::string crowd_address(std::size_t i)
    {
        return GetParam().network + std::to_string(2 + i);
    }
};

// Every address of the server's own host, 127.0.0.0/8, its interfaces'
// addresses and its local routes, is one host, however many of them its
// clients use: a crowd of established clients on many of them, more than
// the table holds, makes room out of its own sessions, and a client on
// another host, established after most of them, keeps its session.
TEST_P(EchoServerOwnHostCrowdTest, EstablishedClientsOnManyOwnAddressesLeaveRemoteClient)
{
    if (!GetParam().set_up.empty()) {
        ASSERT_TRUE(servers_->run_ip(GetParam().set_up)) << servers_->failure();
    }
    std::vector<std::unique_ptr<test::udp_peer>> locals;
    std::uint16_t local_session = 0;
    for (std::size_t i = 0; i + 1 < most_sessions; ++i) {
        locals.push_back(establish_local_client(crowd_address(i), GetParam().server, local_session));
        ASSERT_TRUE(locals.back()) << "local client " << i;
    }
    std::uint16_t session = 0;
    const auto client = establish_client(client_address, session);
    ASSERT_TRUE(client);
    for (std::size_t i = most_sessions; i < 2 * most_sessions; ++i) {
        locals.push_back(establish_local_client(crowd_address(i), GetParam().server, local_session));
        ASSERT_TRUE(locals.back()) << "local newcomer " << i;
        ASSERT_TRUE(still_answered(*client, session)) << "after local newcomer " << i;
    }
    EXPECT_TRUE(test::sessions_become(*server_, most_sessions));
    // The newest local client is the one that established last; it stays too.
    const auto newest = ask(*locals.back(), test::ipv4(GetParam().server, local_session), "newest\n");
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->from_port(), local_session);
}

INSTANTIATE_TEST_SUITE_P(Addresses, EchoServerOwnHostCrowdTest,
                         ::testing::Values(own_host_case{"Loopback", "127.0.0.", "127.0.0.1", {}},
                                           own_host_case{
                                               "LocalRoute",
                                               "10.80.0.",
                                               server_address,
                                               {"route", "add", "local", "10.80.0.0/24", "dev", "lo"}}),
                         test::case_name{});

test::spawn_options with_limit(int resource, rlim_t value, int inherited = 0)
{
    test::spawn_options options;
    options.limit = test::resource_limit{resource, value};
    options.extra_open_descriptors = inherited;
    return options;
}

struct descriptor_case : test::named_row {
    rlim_t limit;  // RLIMIT_NOFILE in the server
    // Descriptors that the server inherits, which its table does not count
    // on: a new session's socket then finds no descriptor before the table
    // is full.
    int inherited = 0;
};

class EchoServerDescriptorLimitTest : public ::testing::TestWithParam<descriptor_case> {};

// More clients than descriptors, one after another: each new one is answered,
// old sessions giving way to it, whether the table that the limit leaves is
// full or the descriptors run out first.
TEST_P(EchoServerDescriptorLimitTest, AnswersEveryNewClient)
{
    constexpr std::size_t clients = 80;
    if (const std::string why =
            test::start_up_limit_skip(test::server_path(), RLIMIT_NOFILE, GetParam().limit);
        !why.empty())
        GTEST_SKIP() << why;
    const auto options = with_limit(RLIMIT_NOFILE, GetParam().limit, GetParam().inherited);
    test::echo_server_process server(test::server_path(), options);
    ASSERT_TRUE(server.started()) << server.failure();
    std::vector<std::unique_ptr<test::udp_peer>> peers;
    for (std::size_t i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<test::udp_peer>());
        const auto answer = ask(*peers.back(), server.port(), "client " + std::to_string(i) + "\n");
        ASSERT_TRUE(answer) << "client " << i << " of " << clients << " at descriptor limit "
                            << GetParam().limit;
        EXPECT_EQ(answer->bytes, "client " + std::to_string(i));
    }
    // The first client's session gave way long ago; it starts a new one.
    const auto again = ask(*peers.front(), server.port(), "back\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, "back");
    test::expect_still_serving(server);
}

INSTANTIATE_TEST_SUITE_P(Limits, EchoServerDescriptorLimitTest,
                         ::testing::Values(descriptor_case{"Limit8", 8}, descriptor_case{"Limit20", 20},
                                           descriptor_case{"Limit40", 40}, descriptor_case{"Limit64", 64},
                                           descriptor_case{"Limit20WithInheritedDescriptors", 20, 8}),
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
struct table_case : test::named_row {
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
