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
        forge(test::loopback(port, client_address), service());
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

}  // namespace
