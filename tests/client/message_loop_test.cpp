// The message loop through the real executable: its standard streams are
// pipes and its server is a loopback socket of the test's.

#include "case_names.hpp"
#include "child_process.hpp"
#include "client_with_peer.hpp"
#include "input_pieces.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A test that writes into the client's input must not die of SIGPIPE when
// the client has already gone; the failure shows in its output and status.
const auto* const broken_pipes = ::testing::AddGlobalTestEnvironment(new test::broken_pipes_ignored);

// The client aimed at a server of the test's own, with its standard streams
// on pipes.
class MessageLoopTest : public ::testing::Test {
protected:
    test::client_with_peer session_;
    test::udp_peer& server_ = session_.server();
    test::child_process& client_ = session_.client();
};

// The pass handles input before the endpoint, so the line goes out before
// the datagram that was waiting with it is printed.
TEST_F(MessageLoopTest, LineAndDatagramReadyInSamePassSendLineFirst)
{
    ASSERT_TRUE(session_.introduce("first\n"));

    // Held stopped in its wait, the client finds both ready when it goes on.
    ASSERT_EQ(kill(client_.pid(), SIGSTOP), 0);
    siginfo_t stopped{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(client_.pid()), &stopped, WSTOPPED), 0);
    client_.write_input("line\n");
    session_.answer("answer");
    ASSERT_EQ(kill(client_.pid(), SIGCONT), 0);

    std::optional<test::datagram> line;
    ASSERT_TRUE(test::receive_within(server_, 5s, line)) << "expected datagram 'line\\n'";
    EXPECT_EQ(line->bytes, "line\n");
    const std::string expected = session_.introduction_trace() +
                                 test::trace("send", server_.port(), "line\n") +
                                 test::trace("recv", server_.port(), "answer\n");
    EXPECT_TRUE(client_.wait_output([&](const std::string& out) { return out.size() >= expected.size(); }));
    EXPECT_EQ(client_.output(), expected);
}

// Both lines come in one read; the second must not wait in a buffer for
// input that never comes.
TEST_F(MessageLoopTest, LinesWrittenAtOnceAllGoOutWithoutMoreInput)
{
    client_.write_input("a\nb\n");
    for (const char* expected : {"a\n", "b\n"}) {
        std::optional<test::datagram> line;
        ASSERT_TRUE(test::receive_within(server_, 5s, line))
            << "expected datagram '" << expected << "' (input left open)";
        EXPECT_EQ(line->bytes, expected);
    }
    EXPECT_TRUE(client_.running());
}

std::string numbered_line(long number)
{
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "line %07ld\n", number);
    return text.data();
}

// While input keeps coming faster than the client sends it, a datagram that
// arrives is printed between the traces of lines, not after the last one.
TEST_F(MessageLoopTest, DatagramIsServedWhileInputKeepsComing)
{
    constexpr long lines_per_write = 5000;
    constexpr long most_lines = 500'000;  // bounds the stream when the datagram is never served
    // Made before the client starts, so that the writer keeps the pipe full
    // and the client always finds more input ready.
    std::string stream;
    for (long number = 0; number < most_lines; ++number)
        stream += numbered_line(number);
    const std::size_t line_length = numbered_line(0).size();

    std::atomic<bool> done{false};
    std::atomic<long> written{0};
    std::string write_failure;
    std::jthread writer([&](const std::stop_token& stop) {
        for (long next = 0; next < most_lines && !stop.stop_requested(); next += lines_per_write) {
            try {
                client_.write_input(std::string_view(stream).substr(
                    static_cast<std::size_t>(next) * line_length, lines_per_write * line_length));
            } catch (const std::exception& failure) {
                write_failure = failure.what();
                break;
            }
            written = next + lines_per_write;
        }
        done = true;
    });

    // Nothing returns before the writer is joined: the checks that may end
    // the test come after the join.
    std::optional<test::datagram> first;
    const testing::AssertionResult arrived = test::receive_within(server_, 5s, first);
    const std::string received = test::trace("recv", server_.port(), "ping\n");
    bool printed = false;
    if (arrived) {
        server_.send_to(first->from, "ping");
        printed = client_.wait_output_contains(received, 30s);
    }
    writer.request_stop();
    // The client's output is still read while the writer ends, else both
    // would wait on full pipes.
    const bool writer_ended = client_.wait_output([&](const std::string&) { return done.load(); }, 30s);
    // A writer that has not ended may be blocked in write() on a pipe that
    // nobody reads; killing the client lets the join finish.
    if (!writer_ended)
        kill(client_.pid(), SIGKILL);
    writer.join();
    ASSERT_TRUE(arrived) << "expected the first line's datagram";
    ASSERT_TRUE(writer_ended) << "the writer did not end within " << test::describe_deadline(30s)
                              << " of being stopped";
    ASSERT_TRUE(write_failure.empty())
        << write_failure << "; output ends '"
        << client_.output().substr(client_.output().size() > 200 ? client_.output().size() - 200 : 0) << "'";
    ASSERT_TRUE(printed) << "expected '" << received << "' within " << test::describe_deadline(30s)
                         << ", with " << written << " lines written";

    client_.close_input();
    const std::string last = test::trace("send", server_.port(), numbered_line(written - 1));
    ASSERT_TRUE(client_.wait_output_contains(last, 60s))
        << "expected the trace of the last of " << written << " lines, '" << last << "', within "
        << test::describe_deadline(60s);
    const std::string& output = client_.output();
    const std::size_t received_at = output.find(received);
    EXPECT_LT(received_at, output.find(last))
        << "the datagram was printed only after every line of input was sent";
    EXPECT_TRUE(received_at == 0 || output[received_at - 1] == '\n')
        << "the recv trace broke into a send trace";
}

// A script's input ends but answers may still come: every trace of a line
// sent is out at once, with no answer and no signal to push it out, and
// datagrams are still printed, until a signal ends the client.
TEST_F(MessageLoopTest, EndOfInputOnPipeFlushesTracesAndKeepsRelaying)
{
    ASSERT_TRUE(test::sends_each_piece(client_, server_, test::pieces_of({"one\n", "two\n"})))
        << "once piped input ended";
    ASSERT_TRUE(client_.running()) << "the client ended at the end of piped input";

    // The client's address, which no line tells now, from /proc.
    const std::uint16_t client_port = test::wait_udp_port(client_.pid());
    ASSERT_NE(client_port, 0) << "no UDP socket of the client's within " << test::describe_deadline(5s);
    server_.send_to_port(client_port, "still here");
    const std::string shown = client_.output() + test::trace("recv", server_.port(), "still here\n");
    EXPECT_TRUE(client_.wait_output([&](const std::string& so_far) { return so_far == shown; }))
        << "expected '" << shown << "' after input ended, got '" << client_.output() << "'";
    EXPECT_TRUE(client_.running()) << "the client must go on after piped input ends; stderr: "
                                   << client_.error();
    EXPECT_EQ(client_.error(), "");

    const test::exit_status status = client_.stop(SIGTERM);
    EXPECT_EQ(status.signal, SIGTERM) << status.describe();
}

// One datagram prints as its prefix, its payload and a line break; the
// receive prefix is the endpoint's, the rest the loop's.
class MessageLoopPayloadTest : public ::testing::TestWithParam<test::datagrams_case> {};

TEST_P(MessageLoopPayloadTest, PrintsPrefixPayloadAndLineBreak)
{
    EXPECT_TRUE(test::prints_each_datagram(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, MessageLoopPayloadTest,
    ::testing::Values(test::datagrams_case{"Text", {"world"}, {"world\n"}},
                      test::datagrams_case{"EndingInLineBreakLeavesEmptyLine", {"world\n"}, {"world\n\n"}},
                      test::datagrams_case{"NulInsideEndsText", {std::string("ab\0cd", 5)}, {"ab\n"}},
                      test::datagrams_case{"EmptyLeavesPrefixOpen", {"", "next"}, {"", "next\n"}},
                      test::datagrams_case{"SeveralInArrivalOrder", {"1", "2", "3"}, {"1\n", "2\n", "3\n"}}),
    test::case_name{});

// A failure ends the client with one perror line naming the call, after the
// trace of the line whose send failed, and status 1. Standard error shares
// the output's pipe so that the order shows; CommandLineTest's SendFails
// reads the two streams apart, so that each holds only its own part, for
// each spelling of port 0. A closed standard input, which fails the first
// read, is InputStreamFaultTest's.
struct failure_case : test::named_row {
    std::string lines;
    bool end_input;
    const char* traced;  // the text of the failed line's trace
};

class MessageLoopFailureTest : public ::testing::TestWithParam<failure_case> {};

// Port 0 is where no datagram can go: the send of the first line fails.
TEST_P(MessageLoopFailureTest, ReportsCallOnceAndEndsWithStatusOne)
{
    const failure_case& failure = GetParam();
    test::child_process client(test::client_path(), {"127.0.0.1", "0"},
                               {.error = test::stream_setup::into_output});
    client.write_input(failure.lines);
    if (failure.end_input)
        client.close_input();
    ASSERT_TRUE(test::exits_with(client, 1)) << "after the failure";
    EXPECT_EQ(client.output(), test::trace("send", 0, failure.traced) + "sendto: Invalid argument\n")
        << "output and error as they interleave";
}

INSTANTIATE_TEST_SUITE_P(Failures, MessageLoopFailureTest,
                         ::testing::Values(failure_case{"SendToPortZero", "x\n", false, "x\n"},
                                           failure_case{"SendToPortZeroAtEndOfInput", "x\n", true, "x\n"},
                                           failure_case{"SendOfPartialLastLineToPortZero", "x", true, "x"}),
                         test::case_name{});

}  // namespace
