// Standard streams that are not the usual pipes: missing, empty, or gone
// while the client runs. The client neither hangs, nor spins, nor takes one
// of their numbers for its socket; and descriptor numbers past 1023 are
// handled like any other.

#include "case_names.hpp"
#include "client_with_peer.hpp"
#include "input_pieces.hpp"
#include "printable.hpp"
#include "proc_readings.hpp"
#include "traces.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A waiting client uses next to no processor time; one that spins uses all
// of it. The bound lies far from both, so that a loaded machine does not
// look like a spinning client.
constexpr double spinning_share = 0.4;

std::string describe(const std::vector<int>& descriptors)
{
    std::string text;
    for (const int fd : descriptors)
        text += (text.empty() ? "" : ", ") + std::to_string(fd);
    return "[" + text + "]";
}

// Enough lines that their traces overflow the output's buffer many times
// over.
std::vector<test::expected_piece> many_lines()
{
    std::string stream;
    for (int i = 0; i < 2'000; ++i)
        stream += "line " + std::to_string(i) + "\n";
    return test::cut_stream(stream);
}

struct closed_stream_case : test::named_row {
    test::spawn_options options;  // one standard stream closed at start
    bool output_closed;           // then the first flush fails and ends the client
};

class StreamFaultTest : public testing::TestWithParam<closed_stream_case> {};

// A socket that took the number of standard output or error would receive
// the trace or the failure report as writes on the socket, and lines would
// go missing among them.
TEST_P(StreamFaultTest, SocketNeverTakesTheClosedNumber)
{
    test::client_with_peer session(GetParam().options, test::large_receive_buffer);
    test::child_process& client = session.client();
    ASSERT_NE(test::wait_udp_port(client.pid()), 0)
        << "the client opened no UDP socket within " << test::describe_deadline(5s);
    const std::vector<int> sockets = test::socket_descriptors_of(client.pid());
    EXPECT_TRUE(std::all_of(sockets.begin(), sockets.end(), [](int fd) { return fd > 2; }))
        << "the client's sockets are on descriptors " << describe(sockets);

    ASSERT_TRUE(session.introduce("first\n"));
    session.answer("answer");
    if (GetParam().output_closed) {
        // A wrapper such as valgrind may open its log on the free number 1.
        if (test::under_tool(test::client_path()))
            return;
        EXPECT_TRUE(test::exits_with(client, 1)) << "the client whose output is closed, after a line";
        return;
    }
    // The output holds the answer's trace too, so only the datagrams count.
    ASSERT_TRUE(test::sends_each_piece(client, session.server(), many_lines(), test::traces::unseen));

    ASSERT_TRUE(client.running()) << "the client ended: " << client.stop(SIGKILL).describe();
    EXPECT_TRUE(test::stays_idle(client, spinning_share)) << "the idle client";
}

INSTANTIATE_TEST_SUITE_P(
    ClosedAtStart, StreamFaultTest,
    testing::Values(closed_stream_case{"Output", {.output = test::stream_setup::closed}, true},
                    closed_stream_case{"Error", {.error = test::stream_setup::closed}, false},
                    closed_stream_case{
                        "OutputAndError",
                        {.output = test::stream_setup::closed, .error = test::stream_setup::closed},
                        true}),
    test::case_name{});

// Had the socket taken descriptor 0, the client would wait on it for ever.
// The first read fails instead: one report, nothing on output, no datagram.
TEST(InputStreamFaultTest, ClosedAtStartEndsWithReadFailure)
{
    test::udp_peer server;
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())},
                               {.input = test::stream_setup::closed});
    ASSERT_TRUE(test::exits_with(client, 1)) << "the client with its input closed";
    EXPECT_EQ(client.error(), "read: Bad file descriptor\n");
    EXPECT_EQ(client.output(), "");
    const auto datagram = server.receive(100ms);
    EXPECT_FALSE(datagram) << "expected no datagram, got '" << test::printable(datagram->bytes) << "'";
}

TEST(InputStreamFaultTest, DevNullLeavesTheClientRelaying)
{
    test::udp_peer server;
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())},
                               {.input = test::stream_setup::dev_null});
    const std::uint16_t port = test::wait_udp_port(client.pid());
    ASSERT_NE(port, 0) << "the client opened no UDP socket within " << test::describe_deadline(5s);

    server.send_to_port(port, "unasked");
    const std::string expected = test::trace("recv", server.port(), "unasked\n");
    EXPECT_TRUE(client.wait_output_contains(expected))
        << "expected '" << test::printable(expected) << "', got '" << test::printable(client.output()) << "'";
    ASSERT_TRUE(client.running()) << "the client ended: " << client.stop(SIGKILL).describe();
    EXPECT_TRUE(test::stays_idle(client, spinning_share)) << "the client at end of input";
}

struct reader_gone_case : test::named_row {
    bool sigpipe_ignored;  // as the client inherits it
    test::exit_status end;
};

class OutputStreamFaultTest : public testing::TestWithParam<reader_gone_case> {};

// Writing into a pipe without a reader ends a process by SIGPIPE, as it does
// any Unix filter. A client that inherited SIGPIPE ignored sees its write
// fail instead, and ends as cat does: one report and status 1.
TEST_P(OutputStreamFaultTest, ReaderGoneEndsBySigpipeOrByWriteFailure)
{
    const reader_gone_case& row = GetParam();
    test::client_with_peer session({.sigpipe_ignored = row.sigpipe_ignored});
    session.client().close_output();
    ASSERT_TRUE(session.introduce("first\n"));
    session.answer("answer");

    EXPECT_TRUE(test::ends_as(session.client(), row.end))
        << "the client writing into a pipe without a reader";
    if (row.sigpipe_ignored) {
        EXPECT_EQ(session.client().error(), "write: Broken pipe\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Sigpipe, OutputStreamFaultTest,
                         testing::Values(reader_gone_case{"Default", false, {false, -1, SIGPIPE}},
                                         reader_gone_case{"Ignored", true, {true, 1, 0}}),
                         test::case_name{});

// A process may start with many descriptors open: 1,100 inherited ones put
// the socket above 1023, where a select set of FD_SETSIZE bits would end.
// The client still relays both ways.
TEST(DescriptorFaultTest, SocketAbove1023RelaysBothWays)
{
    constexpr int inherited = 1'100;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(inherited) + 64)
        GTEST_SKIP() << "the descriptor limit (hard " << limit.rlim_max << ") cannot be raised to "
                     << inherited + 64;

    test::client_with_peer session({.extra_open_descriptors = inherited});
    test::child_process& client = session.client();
    const std::uint16_t port = test::wait_udp_port(client.pid());
    if (const auto ended = port != 0 || client.running() ? std::nullopt : client.wait_exit(1s);
        ended && ended->exited && ended->code == 126)
        GTEST_SKIP() << "the child could not open " << inherited << " descriptors";
    ASSERT_NE(port, 0) << "the client opened no UDP socket within " << test::describe_deadline(5s)
                       << "; client " << (client.running() ? "runs" : "ended") << ", stderr '"
                       << client.error() << "'";
    const std::vector<int> sockets = test::socket_descriptors_of(client.pid());
    ASSERT_FALSE(sockets.empty());
    EXPECT_GT(sockets.back(), 1023) << "the client's sockets are on descriptors " << describe(sockets);

    ASSERT_TRUE(session.introduce("high\n"));
    EXPECT_TRUE(session.answer_printed("answer"));
    EXPECT_TRUE(client.running()) << "the client ended: " << client.error();
}

}  // namespace
