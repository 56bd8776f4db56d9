// The echo server's table under a crowd, on a real network of the test's
// own (remote_clients_fixture.hpp): clients on hosts of their own, one host
// that sends from many ports, the server's own host on many loopback
// addresses, and newcomers forged from addresses that never hear the
// answers. A session whose client has sent to its session port is
// established, and sessions that are not give way first; within each group
// the host with the most sessions gives one up, the server's own host
// counting as one.

#include "case_names.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "forged_datagram.hpp"
#include "proc_readings.hpp"
#include "programs.hpp"
#include "remote_clients_fixture.hpp"
#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

#include "rows_by_name.hpp"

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
        const auto opened = ask(*client, test::loopback(service_port, server), "open\n");
        if (!opened)
            return nullptr;
        session = opened->from_port();
        const auto again = ask(*client, test::loopback(session, server), "established\n");
        if (!again)
            return nullptr;
        EXPECT_EQ(again->from_port(), session);
        return client;
    }
};

// Where the clients of an eviction test sit, each on a host of its own.
enum class remote_hosts { one_each, two_sessions_on_last };

struct remote_eviction_case {
    const char* name;
    remote_hosts hosts;
    std::size_t evicted;  // the client whose session gives way to the newcomer
};

class EchoServerRemoteEvictionTest : public EchoServerCrowdFixture,
                                     public ::testing::WithParamInterface<remote_eviction_case> {
protected:
    // The host of client i: one each, or the two most recent clients before
    // the newcomer on one host.
    [[nodiscard]] static std::string client_address_of(std::size_t i)
    {
        const bool shares = GetParam().hosts == remote_hosts::two_sessions_on_last && i == most_sessions - 1;
        return client_host(shares ? i - 1 : i);
    }
};

// Once all sessions are taken, a new client closes the least recently used
// session of the host with the most sessions; when every host has as many,
// that is the least recently used of all. Each of these clients is on a
// host of its own, none established: a host that holds two gives up its
// older one, however recently used. That client starts over on a new port
// and the rest keep theirs.
TEST_P(EchoServerRemoteEvictionTest, NewClientBeyondLimitEvictsFromHostWithMostSessions)
{
    std::vector<std::unique_ptr<test::udp_peer>> clients;
    std::vector<std::uint16_t> sessions;
    for (std::size_t i = 0; i <= most_sessions; ++i) {
        clients.push_back(make_client(client_address_of(i)));
        ASSERT_TRUE(clients.back()) << "client " << i;
    }
    for (std::size_t i = 0; i < most_sessions; ++i) {
        const auto answer = ask(*clients[i], service(), "open\n");
        ASSERT_TRUE(answer) << "client " << i;
        sessions.push_back(answer->from_port());
    }
    // The oldest session is used again, so client 1 is now the least recent.
    const auto refreshed = ask(*clients[0], service(), "again\n");
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->from_port(), sessions[0]);

    const auto newcomer = ask(*clients[most_sessions], service(), "new\n");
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
        const auto answer = ask(*clients[i], service(), "still\n");
        ASSERT_TRUE(answer) << "client " << i;
        EXPECT_EQ(answer->from_port(), sessions[i]) << "client " << i << " lost its session";
    }
    const auto back = ask(*clients[evicted], service(), "back\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes, "back");
    EXPECT_NE(back->from_port(), sessions[evicted]) << "client " << evicted << "'s session was not closed";
}

INSTANTIATE_TEST_SUITE_P(Hosts, EchoServerRemoteEvictionTest,
                         ::testing::Values(remote_eviction_case{"OneHostEach", remote_hosts::one_each, 1},
                                           remote_eviction_case{"HostWithTwoSessions",
                                                                remote_hosts::two_sessions_on_last,
                                                                most_sessions - 2}),
                         test::case_name{});

struct busy_host_case {
    const char* name;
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

using EchoServerForgedNewcomerTest = EchoServerCrowdFixture;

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
        forge(test::loopback(port, client_address), service());
        if ((i + 1) % most_sessions == 0) {
            ASSERT_TRUE(service_drained()) << "after newcomer " << i;
        }
    }
    ASSERT_TRUE(service_drained());
    EXPECT_TRUE(still_answered(*client, session));
}

// Hosts are counted within the group that gives way: a host whose clients
// hold established sessions, as many behind one address do, opens a new
// session that counts as its host's only one among those that are not
// established, so forged newcomers from hosts of their own push out the
// least recently used of theirs, not the new client.
TEST_F(EchoServerForgedNewcomerTest, NewClientOfHostWithEstablishedSessionsKeepsItsSession)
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

struct own_host_case {
    const char* name;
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
    const auto newest = ask(*locals.back(), test::loopback(local_session, GetParam().server), "newest\n");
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

}  // namespace
