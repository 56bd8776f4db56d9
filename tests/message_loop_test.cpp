// The message loop through the real executable: its standard streams are
// pipes and its server is a loopback socket of the test's.

#include "case_names.hpp"
#include "child_process.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

// Table rows show by name in test listings and failure messages. GoogleTest
// finds PrintTo by argument-dependent lookup, which clang-tidy does not follow.
using test::PrintTo;  // NOLINT(misc-unused-using-decls)

using namespace std::chrono_literals;

// A test that writes into the client's input must not die of SIGPIPE when
// the client has already gone; the failure shows in its output and status.
class ignoring_broken_pipes : public ::testing::Environment {
public:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
const auto* const broken_pipes = ::testing::AddGlobalTestEnvironment(new ignoring_broken_pipes);

std::unique_ptr<test::child_process> start_client(std::uint16_t port, const test::spawn_options& options = {})
{
    return std::make_unique<test::child_process>(
        test::client_path(), std::vector<std::string>{"127.0.0.1", std::to_string(port)}, options);
}

class MessageLoopTest : public ::testing::Test {
protected:
    test::udp_peer server_;
};

// The pass handles input before the endpoint, so the line goes out before
// the datagram that was waiting with it is printed.
TEST_F(MessageLoopTest, LineAndDatagramReadyInSamePassSendLineFirst)
{
    const auto client = start_client(server_.port());
    client->write_input("first\n");
    std::optional<test::datagram> first;
    ASSERT_TRUE(test::receive_within(server_, 2s, first)) << "expected datagram 'first\\n'";

    // Held stopped in its wait, the client finds both ready when it goes on.
    ASSERT_EQ(kill(client->pid(), SIGSTOP), 0);
    siginfo_t stopped{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(client->pid()), &stopped, WSTOPPED), 0);
    client->write_input("line\n");
    server_.send_to(first->from, "answer");
    ASSERT_EQ(kill(client->pid(), SIGCONT), 0);

    std::optional<test::datagram> line;
    ASSERT_TRUE(test::receive_within(server_, 2s, line)) << "expected datagram 'line\\n'";
    EXPECT_EQ(line->bytes, "line\n");
    const std::string expected = test::trace("send", server_.port(), "first\n") +
                                 test::trace("send", server_.port(), "line\n") +
                                 test::trace("recv", server_.port(), "answer\n");
    EXPECT_TRUE(
        client->wait_output([&](const std::string& out) { return out.size() >= expected.size(); }, 2s));
    EXPECT_EQ(client->output(), expected);
}

// Both lines come in one read; the second must not wait in a buffer for
// input that never comes.
TEST_F(MessageLoopTest, LinesWrittenAtOnceAllGoOutWithoutMoreInput)
{
    const auto client = start_client(server_.port());
    client->write_input("a\nb\n");
    for (const char* expected : {"a\n", "b\n"}) {
        std::optional<test::datagram> line;
        ASSERT_TRUE(test::receive_within(server_, 2s, line))
            << "expected datagram '" << expected << "' (input left open)";
        EXPECT_EQ(line->bytes, expected);
    }
    EXPECT_TRUE(client->running());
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
    const auto client = start_client(server_.port());

    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<long> written{0};
    std::string write_failure;
    std::thread writer([&] {
        for (long next = 0; next < most_lines && !stop; next += lines_per_write) {
            try {
                client->write_input(std::string_view(stream).substr(
                    static_cast<std::size_t>(next) * line_length, lines_per_write * line_length));
            } catch (const std::exception& failure) {
                write_failure = failure.what();
                break;
            }
            written = next + lines_per_write;
        }
        done = true;
    });
    // On an early return the client is killed, so that the writer cannot
    // block on a pipe that nobody reads.
    struct join_writer {
        join_writer(std::thread& writer_, test::child_process& client_, std::atomic<bool>& stop_)
            : writer(writer_), client(client_), stop(stop_)
        {}
        join_writer(const join_writer&) = delete;
        join_writer& operator=(const join_writer&) = delete;
        join_writer(join_writer&&) = delete;
        join_writer& operator=(join_writer&&) = delete;
        std::thread& writer;
        test::child_process& client;
        std::atomic<bool>& stop;
        ~join_writer()
        {
            stop = true;
            if (writer.joinable()) {
                kill(client.pid(), SIGKILL);
                writer.join();
            }
        }
    } guard{writer, *client, stop};

    std::optional<test::datagram> first;
    ASSERT_TRUE(test::receive_within(server_, 5s, first)) << "expected the first line's datagram";
    server_.send_to(first->from, "ping");
    const std::string received = test::trace("recv", server_.port(), "ping\n");
    const bool printed = client->wait_output_contains(received, 30s);
    stop = true;
    // The client's output is still read while the writer ends, else both
    // would wait on full pipes.
    ASSERT_TRUE(client->wait_output([&](const std::string&) { return done.load(); }, 30s))
        << "the writer did not end within " << test::describe_deadline(30s) << " of being stopped";
    writer.join();
    ASSERT_TRUE(write_failure.empty())
        << write_failure << "; output ends '"
        << client->output().substr(client->output().size() > 200 ? client->output().size() - 200 : 0) << "'";
    ASSERT_TRUE(printed) << "expected '" << received << "' within " << test::describe_deadline(30s)
                         << ", with " << written << " lines written";

    client->close_input();
    const std::string last = test::trace("send", server_.port(), numbered_line(written - 1));
    ASSERT_TRUE(client->wait_output_contains(last, 60s))
        << "expected the trace of the last of " << written << " lines, '" << last << "', within "
        << test::describe_deadline(60s);
    const std::string& output = client->output();
    const std::size_t received_at = output.find(received);
    EXPECT_LT(received_at, output.find(last))
        << "the datagram was printed only after every line of input was sent";
    EXPECT_TRUE(received_at == 0 || output[received_at - 1] == '\n')
        << "the recv trace broke into a send trace";
}

// A script's input ends but answers may still come: every trace of a line
// sent is out at once, and datagrams are still printed.
TEST_F(MessageLoopTest, EndOfInputOnPipeFlushesTracesAndKeepsRelaying)
{
    const auto client = start_client(server_.port());
    client->write_input("one\ntwo\n");
    client->close_input();
    std::optional<test::datagram> line;
    for (const char* expected : {"one\n", "two\n"}) {
        ASSERT_TRUE(test::receive_within(server_, 2s, line)) << "expected datagram '" << expected << "'";
        EXPECT_EQ(line->bytes, expected);
    }
    const std::string sent =
        test::trace("send", server_.port(), "one\n") + test::trace("send", server_.port(), "two\n");
    EXPECT_TRUE(client->wait_output_contains(sent, 2s))
        << "expected '" << sent << "' on output once input ended, got '" << client->output() << "'";
    ASSERT_TRUE(client->running()) << "the client ended at the end of piped input";

    server_.send_to(line->from, "still here");
    const std::string received = test::trace("recv", server_.port(), "still here\n");
    EXPECT_TRUE(client->wait_output_contains(received, 2s))
        << "expected '" << received << "' after input ended, got '" << client->output() << "'";
    EXPECT_TRUE(client->running());
}

// A process may start with many descriptors open, so that the endpoint's is
// numbered above what a select set holds; the client still relays.
TEST_F(MessageLoopTest, SocketNumberedAboveSelectLimitStillRelays)
{
    constexpr int inherited = 1100;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < inherited + 100)
        GTEST_SKIP() << "the descriptor limit (hard " << limit.rlim_max << ") cannot be raised to "
                     << inherited + 100;

    test::spawn_options options;
    options.extra_open_descriptors = inherited;
    const auto client = start_client(server_.port(), options);
    client->write_input("hello\n");
    std::optional<test::datagram> line;
    const testing::AssertionResult arrived = test::receive_within(server_, 2s, line);
    if (const auto ended = arrived || client->running() ? std::nullopt : client->wait_exit(1s);
        ended && ended->exited && ended->code == 126)
        GTEST_SKIP() << "the child could not open " << inherited << " descriptors";
    ASSERT_TRUE(arrived) << "expected datagram 'hello\\n'; client " << (client->running() ? "runs" : "ended")
                         << ", stderr '" << client->error() << "'";
    EXPECT_EQ(line->bytes, "hello\n");
    server_.send_to(line->from, "world");
    const std::string expected =
        test::trace("send", server_.port(), "hello\n") + test::trace("recv", server_.port(), "world\n");
    EXPECT_TRUE(client->wait_output_contains(expected, 2s))
        << "expected '" << expected << "', got '" << client->output() << "'";

    // The case holds only if the endpoint's number is really that high.
    if (!test::client_wrapped()) {
        int highest_socket = -1;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(client->pid()) + "/fd")) {
            std::error_code ignored;
            const auto target = std::filesystem::read_symlink(entry.path(), ignored);
            if (target.string().rfind("socket:", 0) == 0)
                highest_socket = std::max(highest_socket, std::stoi(entry.path().filename().string()));
        }
        EXPECT_GE(highest_socket, 1024) << "the client's socket is not above the select limit";
    }
    EXPECT_TRUE(client->running());
}

// One datagram prints as its prefix, its payload and a line break.
struct payload_case {
    const char* name;
    std::vector<std::string> datagrams;
    std::vector<std::string> printed;  // what follows each datagram's receive prefix
};

class MessageLoopPayloadTest : public ::testing::TestWithParam<payload_case> {};

TEST_P(MessageLoopPayloadTest, PrintsPrefixPayloadAndLineBreak)
{
    test::udp_peer server;
    const auto client = start_client(server.port());
    client->write_input("hi\n");
    std::optional<test::datagram> line;
    ASSERT_TRUE(test::receive_within(server, 2s, line)) << "expected datagram 'hi\\n'";
    for (const std::string& datagram : GetParam().datagrams)
        server.send_to(line->from, datagram);

    std::string expected = test::trace("send", server.port(), "hi\n");
    for (const std::string& printed : GetParam().printed)
        expected += test::trace("recv", server.port(), printed);
    client->wait_output([&](const std::string& out) { return out.size() >= expected.size(); }, 2s);
    EXPECT_EQ(client->output(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, MessageLoopPayloadTest,
    ::testing::Values(payload_case{"Text", {"world"}, {"world\n"}},
                      payload_case{"EndingInLineBreakLeavesEmptyLine", {"world\n"}, {"world\n\n"}},
                      payload_case{"NulInsideEndsText", {std::string("ab\0cd", 5)}, {"ab\n"}},
                      payload_case{"EmptyLeavesPrefixOpen", {"", "next"}, {"", "next\n"}},
                      payload_case{"SeveralInArrivalOrder", {"1", "2", "3"}, {"1\n", "2\n", "3\n"}}),
    test::case_name{});

// A failure ends the client with one perror line naming the call, after the
// trace of the line whose send failed, and status 1. Standard error shares
// the output's pipe so that the order shows.
struct failure_case {
    const char* name;
    bool to_port_zero;  // else to the test's server
    test::stream_setup input;
    std::string lines;
    bool end_input;
    const char* traced;  // the text of the failed line's trace, to port 0; null when no line is sent
    std::string report;  // on standard error, after the trace
};

class MessageLoopFailureTest : public ::testing::TestWithParam<failure_case> {};

TEST_P(MessageLoopFailureTest, ReportsCallOnceAndEndsWithStatusOne)
{
    const failure_case& failure = GetParam();
    test::udp_peer server;
    test::spawn_options options{failure.input, test::stream_setup::pipe, test::stream_setup::into_output};
    const auto client = start_client(failure.to_port_zero ? 0 : server.port(), options);
    if (!failure.lines.empty())
        client->write_input(failure.lines);
    if (failure.end_input)
        client->close_input();
    const auto status = client->wait_exit(5s);
    ASSERT_TRUE(status) << "the client still runs " << test::describe_deadline(5s)
                        << " after the failure; output '" << client->output() << "'";
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    const std::string traced = failure.traced != nullptr ? test::trace("send", 0, failure.traced) : "";
    EXPECT_EQ(client->output(), traced + failure.report) << "output and error as they interleave";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MessageLoopFailureTest,
    ::testing::Values(failure_case{"SendToPortZero", true, test::stream_setup::pipe, "x\n", false, "x\n",
                                   "sendto: Invalid argument\n"},
                      failure_case{"SendToPortZeroAtEndOfInput", true, test::stream_setup::pipe, "x\n", true,
                                   "x\n", "sendto: Invalid argument\n"},
                      failure_case{"SendOfPartialLastLineToPortZero", true, test::stream_setup::pipe, "x",
                                   true, "x", "sendto: Invalid argument\n"},
                      failure_case{"StandardInputClosedAtStart", false, test::stream_setup::closed, "", false,
                                   nullptr, "read: Bad file descriptor\n"}),
    test::case_name{});

}  // namespace
