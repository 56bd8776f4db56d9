// What the client prints is never lost: every trace is out whenever the
// client waits, and a write of standard output that fails ends the client
// with one report and status 1, leaving what did get out without a gap.

#include "case_names.hpp"
#include "child_process.hpp"
#include "client_with_peer.hpp"
#include "printable.hpp"
#include "terminal_modes.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

// A client that has ended makes a write of its input fail, not end the test.
const auto* const broken_pipes = ::testing::AddGlobalTestEnvironment(new test::broken_pipes_ignored);

// A signal is how a script's run ends (timeout, Ctrl-C at a pipeline); the
// trace of a line sent must be out before it, though no answer has come.
TEST(ConsoleOutputTest, TraceIsOutBeforeAnyAnswerAndStaysAfterSigterm)
{
    test::client_with_peer session;
    test::child_process& client = session.client();
    ASSERT_TRUE(session.introduce("first\n"));

    const std::string expected = session.introduction_trace();
    EXPECT_TRUE(client.wait_output_contains(expected, 5s))
        << "expected '" << expected << "' on output while the client waits, got '" << client.output() << "'";
    const test::exit_status status = client.stop(SIGTERM);
    EXPECT_TRUE(!status.exited && status.signal == SIGTERM) << status.describe();
    EXPECT_EQ(client.output(), expected);
}

// A failed write or flush of standard output ends the client as cat ends:
// one perror line naming "write", and status 1.
struct write_failure_case : test::named_row {
    test::spawn_options options;  // output where writes fail
    std::string input;            // "^D" stands for the terminal's end-of-file character
    std::string error;
};

class WriteFailureTest : public testing::TestWithParam<write_failure_case> {};

TEST_P(WriteFailureTest, ReportsWriteAndEndsWithStatusOne)
{
    const write_failure_case& row = GetParam();
    if (row.options.output == test::stream_setup::closed && test::under_tool(test::client_path()))
        GTEST_SKIP() << "a wrapper such as valgrind may open its log on the closed descriptor";
    test::udp_peer server;
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())},
                               row.options);
    std::string input = row.input;
    if (row.options.input == test::stream_setup::terminal) {
        std::string why;
        const std::string end_of_file = test::set_canonical_mode(client.input_fd(), why);
        ASSERT_FALSE(end_of_file.empty()) << why;
        for (std::size_t at = input.find("^D"); at != std::string::npos; at = input.find("^D", at))
            input.replace(at, 2, end_of_file);
    }
    client.write_input(input);

    ASSERT_TRUE(test::exits_with(client, 1)) << "after its output failed";
    EXPECT_EQ(client.error(), row.error);
}

INSTANTIATE_TEST_SUITE_P(ConsoleOutputTest, WriteFailureTest,
                         testing::Values(write_failure_case{"DevFullWithPipedInput",
                                                            {.output = test::stream_setup::dev_full},
                                                            "line\n",
                                                            "write: No space left on device\n"},
                                         write_failure_case{"DevFullWithTerminalInput",
                                                            {.input = test::stream_setup::terminal,
                                                             .output = test::stream_setup::dev_full},
                                                            "line\n",
                                                            "write: No space left on device\n"},
                                         // The partial line goes out at the end of input, and only the last
                                         // flush, on the way to status 0, meets the full device.
                                         write_failure_case{"DevFullAtEndOfTerminalInput",
                                                            {.input = test::stream_setup::terminal,
                                                             .output = test::stream_setup::dev_full},
                                                            "x^D^D",
                                                            "write: No space left on device\n"},
                                         write_failure_case{"OutputClosedAtStart",
                                                            {.output = test::stream_setup::closed},
                                                            "line\n",
                                                            "write: Bad file descriptor\n"}),
                         test::case_name{});

// Whether output is a start of expected, byte for byte; else says where they part.
testing::AssertionResult starts_expected(const std::string& output, const std::string& expected)
{
    if (output.size() > expected.size())
        return testing::AssertionFailure() << "the output of " << output.size()
                                           << " bytes is longer than the " << expected.size() << " expected";
    const auto differ = static_cast<std::size_t>(
        std::mismatch(output.begin(), output.end(), expected.begin()).first - output.begin());
    if (differ == output.size())
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "the output of " << output.size() << " bytes leaves what was expected at byte " << differ
           << ": " << test::quoted(output.substr(differ), 40);
}

// A parent may leave standard output non-blocking. When nobody reads, the
// pipe fills and a write fails with EAGAIN; the client ends there, and what
// reached the pipe is the start of its traces, with no trace missing inside.
TEST(ConsoleOutputTest, NonBlockingOutputThatFillsEndsWithReportAndNoGap)
{
    constexpr int lines = 10'000;  // 60,000 bytes of input, which one pipe holds; three pipes of traces
    test::udp_peer server("127.0.0.1", test::large_receive_buffer);
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())},
                               {.output_nonblocking = true});
    std::string input;
    std::string traces;
    for (int number = 0; number < lines; ++number) {
        std::array<char, 16> line{};
        std::snprintf(line.data(), line.size(), "%05d\n", number);
        input += line.data();
        traces += test::trace("send", server.port(), line.data());
    }
    client.write_input(input);

    ASSERT_TRUE(client.ended_unread(test::scaled(10s)))
        << "the client still runs " << test::describe_deadline(10s)
        << " after its traces overfilled an unread pipe";
    ASSERT_TRUE(test::exits_with(client, 1));
    EXPECT_EQ(client.error(), "write: Resource temporarily unavailable\n");
    ASSERT_FALSE(client.output().empty()) << "nothing reached the pipe";
    ASSERT_LT(client.output().size(), traces.size()) << "every trace fitted, so the pipe never filled";
    EXPECT_TRUE(starts_expected(client.output(), traces));

    // Lines whose trace could not be written are not sent either.
    int received = 0;
    while (received < lines && server.receive(200ms))
        ++received;
    EXPECT_LT(received, lines) << "every line was sent, though the output failed";
}

// The same with datagrams that fill the pipe: the flush after one fails.
TEST(ConsoleOutputTest, NonBlockingOutputFilledByDatagramsEndsWithReportAndNoGap)
{
    constexpr int burst = 32;  // far below what the client's receive queue holds
    constexpr int most_bursts = 2'000;
    test::client_with_peer session({.output_nonblocking = true});
    test::child_process& client = session.client();
    ASSERT_TRUE(session.introduce());

    const std::string payload = "a payload of the flood";
    int bursts = 0;
    for (; bursts < most_bursts && !client.ended_unread(5ms); ++bursts)
        for (int i = 0; i < burst; ++i)
            session.answer(payload);
    ASSERT_TRUE(client.ended_unread(test::scaled(5s)))
        << "the client still runs after " << bursts * burst << " datagrams into an unread pipe";

    ASSERT_TRUE(test::exits_with(client, 1));
    EXPECT_EQ(client.error(), "write: Resource temporarily unavailable\n");
    std::string expected = session.introduction_trace();
    for (int i = 0; i < bursts * burst; ++i)
        expected += test::trace("recv", session.server().port(), payload + "\n");
    EXPECT_TRUE(starts_expected(client.output(), expected));
}

}  // namespace
