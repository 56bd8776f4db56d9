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

}  // namespace
