// A send that would block is waited out, never the end of the client. strace
// makes chosen sends fail on purpose, once or many times in a row, with
// EAGAIN (the socket's send buffer is full) or ENOBUFS (an interface queue is
// full, as BSD and macOS report it), and logs the client's calls, so that
// the tries, the pauses between them and any read of input meanwhile show
// too.

#include "case_names.hpp"
#include "child_process.hpp"
#include "input_pieces.hpp"
#include "printable.hpp"
#include "syscall_trace.hpp"
#include "terminal_modes.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Enough lines that a fault in the middle of them has lines on both sides.
constexpr int line_count = 100;

// How many of the logged sends strace made fail.
long failed_sends(const std::vector<test::traced_call>& calls)
{
    return std::count_if(calls.begin(), calls.end(), [](const test::traced_call& call) {
        return call.name == "sendto" && call.injected();
    });
}

std::string numbered_line(int index)
{
    std::string number = std::to_string(index);
    return "line " + std::string(3 - std::min<std::size_t>(3, number.size()), '0') + number + "\n";
}

struct send_fault_case : test::named_row {
    const char* error;  // the errno that the failing sends give
    const char* when;   // which sendto calls fail: strace's "when" expression
    int failures;       // how many sends fail in all; 0 for "every other one from there on"
};

const send_fault_case send_fault_cases[] = {
    {"EagainOnce", "EAGAIN", "20", 1},
    {"EagainFortyTimesInARow", "EAGAIN", "20..59", 40},
    {"EagainOnEveryOtherSend", "EAGAIN", "10+2", 0},
    {"EnobufsOnce", "ENOBUFS", "20", 1},
    {"EnobufsTwelveTimesInARow", "ENOBUFS", "20..31", 12},
    {"EnobufsOnEveryOtherSend", "ENOBUFS", "10+2", 0},
};

// The pause before the next try of a line after failures ENOBUFS in a row,
// as the manual gives the schedule: 1 ms, doubling after each failure that
// follows, up to 100 ms.
int documented_pause_ms(std::size_t failures)
{
    constexpr std::array<int, 8> schedule{1, 2, 4, 8, 16, 32, 64, 100};
    return schedule.at(std::min(failures, schedule.size()) - 1);
}

// strace's times are the system's clock, which may be slewed, and the
// client's pauses the monotonic one; a pause may look this much shorter.
constexpr auto clock_slew = 1ms;

// The line that a failed send leaves waiting keeps the input where it is:
// no read of standard input from a failed send until the next that goes
// through. Fails naming the first read that breaks it.
testing::AssertionResult no_input_read_while_a_line_waits(const std::vector<test::traced_call>& calls)
{
    bool waiting = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const test::traced_call& call = calls[i];
        if (call.name == "sendto")
            waiting = call.injected();
        else if (call.name == "read" && waiting && call.arguments.starts_with("0,"))
            return testing::AssertionFailure()
                   << "call " << i << ", read(" << call.arguments << ") = " << call.result
                   << ": input was read while a line waited";
    }
    return testing::AssertionSuccess();
}

// After ENOBUFS each try of a line comes only once its pause has passed,
// whatever arrives meanwhile. Fails naming the first try that came early.
testing::AssertionResult no_pause_cut_short(const std::vector<test::traced_call>& calls)
{
    std::size_t failures = 0;  // in a row, of the line that waits
    const test::traced_call* last = nullptr;
    for (const test::traced_call& call : calls) {
        if (call.name != "sendto")
            continue;
        if (failures > 0) {
            const auto gap = call.time - last->time;
            const std::chrono::milliseconds pause(documented_pause_ms(failures));
            if (gap + clock_slew < pause)
                return testing::AssertionFailure()
                       << "a try came " << gap.count() << " us after failure " << failures << " in a row ("
                       << last->result << "), within its pause of " << pause.count() << " ms";
        }
        failures = call.injected() ? failures + 1 : 0;
        last = &call;
    }
    return testing::AssertionSuccess();
}

// The client's sends made to fail need strace, without which a case skips.
class StraceCase : public testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = test::strace_unusable(); !why.empty())
            GTEST_SKIP() << why;
    }
};

class SendWaitTest : public StraceCase, public testing::WithParamInterface<send_fault_case> {
protected:
    test::udp_peer server_{"127.0.0.1", test::large_receive_buffer};
};

// Every line arrives once and in order, each traced once and in order, with
// nothing on standard error, and the client goes on; between the tries it
// reads no input, and after ENOBUFS it waits out each pause.
TEST_P(SendWaitTest, EveryLineGoesOutOnceAndInOrder)
{
    const send_fault_case& fault = GetParam();
    test::traced_client client({"127.0.0.1", std::to_string(server_.port())},
                               std::string("sendto:error=") + fault.error + ":when=" + fault.when);
    std::vector<std::string> lines(line_count);
    for (int i = 0; i < line_count; ++i)
        lines[static_cast<std::size_t>(i)] = numbered_line(i);
    EXPECT_TRUE(test::sends_each_piece(client.process(), server_, test::pieces_of(lines)));
    EXPECT_EQ(client.process().error(), "") << "a send that would block is no failure";
    EXPECT_TRUE(client.client_running()) << "the client ended: " << test::quoted(client.process().error());

    ASSERT_TRUE(client.stop_client(SIGTERM))
        << "the client did not end within " << test::describe_deadline(5s);
    const std::vector<test::traced_call> calls = client.calls();
    const auto sends = std::count_if(calls.begin(), calls.end(),
                                     [](const test::traced_call& call) { return call.name == "sendto"; });
    const long failed = failed_sends(calls);
    if (fault.failures > 0)
        EXPECT_EQ(failed, fault.failures) << "sends that strace made fail";
    else
        EXPECT_GT(failed, 0) << "strace made no send fail";
    EXPECT_EQ(sends, line_count + failed) << "one more try for each send that failed, and no other";
    EXPECT_TRUE(no_input_read_while_a_line_waits(calls));
    if (std::string_view(fault.error) == "ENOBUFS") {
        EXPECT_TRUE(no_pause_cut_short(calls));
    }
}

INSTANTIATE_TEST_SUITE_P(SendFaults, SendWaitTest, testing::ValuesIn(send_fault_cases), test::case_name{});

// Each try that fails lasts a while, so that a line waits long enough for the
// test to act meanwhile: 80 tries of 25 ms, from the second send on.
constexpr const char* long_wait = "sendto:error=EAGAIN:delay_exit=25000:when=2..81";

class SendWaitEventTest : public StraceCase {
protected:
    // Sends "one" and waits for it, then "two", whose sends fail, and waits
    // until the client has tried it twice. Returns the client's port, or 0
    // when "one" did not come or "two" was not tried again.
    std::uint16_t start_waiting(test::traced_client& client)
    {
        client.process().write_input("one\n");
        std::optional<test::datagram> one;
        if (!test::receive_within(server_, 5s, one) || one->bytes != "one\n")
            return 0;
        client.process().write_input("two\n");
        if (!client.wait_calls([](const auto& calls) { return failed_sends(calls) >= 2; }))
            return 0;
        // The trace is out before the client sleeps in its wait.
        if (!client.process().wait_output_contains(test::trace("send", server_.port(), "two\n")))
            return 0;
        return one->from_port();
    }

    test::udp_peer server_;
};

// A datagram that moves the peer while a line waits is printed at once; the
// waiting line still goes where its trace said, and the next line goes to
// the new port.
TEST_F(SendWaitEventTest, WaitingLineGoesToPortOfItsTrace)
{
    test::udp_peer session;
    test::traced_client client({"127.0.0.1", std::to_string(server_.port())}, long_wait);
    const std::uint16_t client_port = start_waiting(client);
    ASSERT_NE(client_port, 0) << "expected 'one\\n', two tries of 'two\\n' and its trace; output "
                              << test::quoted(client.process().output()) << ", error "
                              << test::error_so_far(client.process());

    session.send_to_port(client_port, "moved");
    const std::string moved = test::trace("recv", session.port(), "moved\n");
    EXPECT_TRUE(client.process().wait_output_contains(moved))
        << "a datagram is printed while a line waits; output " << test::quoted(client.process().output());
    client.process().write_input("three\n");

    std::optional<test::datagram> two;
    ASSERT_TRUE(test::receive_within(server_, 10s, two)) << "expected 'two\\n' where its trace sent it";
    EXPECT_EQ(two->bytes, "two\n");
    std::optional<test::datagram> three;
    ASSERT_TRUE(test::receive_within(session, 5s, three)) << "expected 'three\\n' at the port that answered";
    EXPECT_EQ(three->bytes, "three\n");
    EXPECT_FALSE(server_.receive(200ms)) << "nothing more goes to the first port";

    const std::string traces = test::trace("send", server_.port(), "one\n") +
                               test::trace("send", server_.port(), "two\n") + moved +
                               test::trace("send", session.port(), "three\n");
    EXPECT_TRUE(client.process().wait_output_contains(traces)) << test::quoted(client.process().output());
    EXPECT_EQ(client.process().output(), traces);
    EXPECT_EQ(client.process().error(), "");
    EXPECT_TRUE(client.client_running());
}

// A signal that ends the client while a line waits finds every trace out,
// that line's own included, though the line itself never went.
TEST_F(SendWaitEventTest, SignalWhileLineWaitsLeavesEveryTraceOut)
{
    test::traced_client client({"127.0.0.1", std::to_string(server_.port())}, long_wait);
    ASSERT_NE(start_waiting(client), 0)
        << "expected 'one\\n', two tries of 'two\\n' and its trace; output "
        << test::quoted(client.process().output()) << ", error " << test::error_so_far(client.process());

    const std::optional<test::exit_status> status = client.stop_client(SIGTERM);
    ASSERT_TRUE(status) << "the client did not end within " << test::describe_deadline(5s);
    EXPECT_EQ(status->signal, SIGTERM) << status->describe();
    EXPECT_EQ(client.process().output(),
              test::trace("send", server_.port(), "one\n") + test::trace("send", server_.port(), "two\n"));
    EXPECT_EQ(client.process().error(), "");
    EXPECT_FALSE(server_.receive(200ms)) << "the waiting line never went out";
}

// ENOBUFS on forty tries of one line in a row, the second line's; its pauses
// (1 ms, doubling to 100 ms) spread them over 3.4 s.
constexpr int pause_failures = 40;
constexpr const char* long_pause = "sendto:error=ENOBUFS:when=2..41";

// A sender that keeps sending to the client meanwhile: one datagram every
// 10 ms for 3 s. Under strace a flood would overrun the client's receive
// queue; at this pace every datagram is printed.
constexpr auto sender_period = 10ms;
constexpr auto sender_window = 3s;

// The most tries of one line that the documented pauses allow within
// window, the first failed one included.
int scheduled_tries(std::chrono::milliseconds window)
{
    std::chrono::milliseconds at{0};
    for (int tries = 1;; ++tries) {
        at += std::chrono::milliseconds(documented_pause_ms(static_cast<std::size_t>(tries)));
        if (at > window)
            return tries;
    }
}

// The sends of text (as strace writes it, "two\\n") in calls, in order.
std::vector<test::traced_call> tries_of(const std::vector<test::traced_call>& calls, std::string_view text)
{
    const std::string quoted = "\"" + std::string(text) + "\"";
    std::vector<test::traced_call> tries;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(tries),
                 [&quoted](const test::traced_call& call) {
                     return call.name == "sendto" && call.arguments.find(quoted) != std::string::npos;
                 });
    return tries;
}

// Checks the tries of one line that failed pause_failures times in a row
// with ENOBUFS: each came only once its pause had passed, so that within
// window there were no more than the schedule allows; and the try after the
// last failure went through.
testing::AssertionResult check_pauses(const std::vector<test::traced_call>& tries,
                                      std::chrono::milliseconds window)
{
    if (tries.size() != pause_failures + 1 || tries.back().injected())
        return testing::AssertionFailure()
               << "expected " << pause_failures << " failed tries and one that went out, got " << tries.size()
               << " tries, the last " << (tries.empty() ? "none" : tries.back().result);
    if (testing::AssertionResult paused = no_pause_cut_short(tries); !paused)
        return paused;
    const auto end = tries.front().time + window;
    const auto within = std::count_if(tries.begin(), tries.end(),
                                      [end](const test::traced_call& call) { return call.time <= end; });
    if (within > scheduled_tries(window))
        return testing::AssertionFailure()
               << within << " tries within " << window.count()
               << " ms of the first, where the schedule allows " << scheduled_tries(window);
    return testing::AssertionSuccess() << within << " tries within " << window.count() << " ms";
}

// Whether a datagram reaches peer before deadline; waits for it until then.
bool datagram_before(const test::udp_peer& peer, std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{peer.fd(), POLLIN, 0};
    return left.count() > 0 && poll(&wait, 1, static_cast<int>(left.count())) > 0;
}

// Datagrams that arrive while a line waits out ENOBUFS are printed as they
// come and do not cut its pauses short: while a sender sends for 3 s, the
// line is tried as often as the schedule says (about 36 times), not once per
// datagram (300), and it goes out once the failures end.
TEST_F(SendWaitEventTest, DatagramsDoNotShortenPause)
{
    test::traced_client client({"127.0.0.1", std::to_string(server_.port())}, long_pause);
    client.process().write_input("one\n");
    std::optional<test::datagram> one;
    ASSERT_TRUE(test::receive_within(server_, 5s, one))
        << "expected 'one\\n'; client's error output: " << test::error_so_far(client.process());
    client.process().write_input("two\n");
    ASSERT_TRUE(client.wait_calls([](const auto& calls) { return failed_sends(calls) >= 1; }))
        << "expected a failed try of 'two\\n'; client's error output: "
        << test::error_so_far(client.process());

    std::string expected =
        test::trace("send", server_.port(), "one\n") + test::trace("send", server_.port(), "two\n");
    // The pace's wait is a wait for the line, which must not come while its
    // failures last (3.4 s from the first): whatever comes meanwhile is kept.
    std::vector<std::string> early;
    const auto start = std::chrono::steady_clock::now();
    for (int sent = 0; sent * sender_period < sender_window; ++sent) {
        const std::string payload = "datagram " + std::to_string(sent);
        server_.send_to_port(one->from_port(), payload);
        expected += test::trace("recv", server_.port(), payload + "\n");
        while (datagram_before(server_, start + (sent + 1) * sender_period))
            early.push_back(server_.receive(0ms).value_or(test::datagram{}).bytes);
    }
    EXPECT_TRUE(early.empty()) << "the line went out while its failures lasted: "
                               << test::quoted(early.empty() ? "" : early.front());

    std::optional<test::datagram> two;
    if (early.empty()) {
        ASSERT_TRUE(test::receive_within(server_, 5s, two))
            << "expected 'two\\n' once its failures end; client's error output: "
            << test::error_so_far(client.process());
    }
    EXPECT_EQ(two ? two->bytes : early.front(), "two\n");
    EXPECT_TRUE(client.process().wait_output([&expected](const std::string& so_far) {
        return so_far.size() >= expected.size();
    })) << "expected every datagram printed within "
        << test::describe_deadline(5s);
    EXPECT_EQ(client.process().output(), expected) << "every datagram printed once, in order";
    EXPECT_EQ(client.process().error(), "");
    EXPECT_TRUE(client.client_running());

    ASSERT_TRUE(client.stop_client(SIGTERM))
        << "the client did not end within " << test::describe_deadline(5s);
    const std::vector<test::traced_call> calls = client.calls();
    EXPECT_TRUE(no_input_read_while_a_line_waits(calls));
    EXPECT_TRUE(check_pauses(tries_of(calls, "two\\n"), sender_window));
}

// Input on a terminal that ends while its last line waits for the socket:
// the line goes out first, and only then does the client end, with status 0.
TEST_F(SendWaitEventTest, EndOfTerminalInputWaitsForWaitingLine)
{
    test::traced_client client({"127.0.0.1", std::to_string(server_.port())},
                               "sendto:error=EAGAIN:delay_exit=25000:when=1..5",
                               {.input = test::stream_setup::terminal});
    std::string why;
    const std::string end_of_file = test::set_canonical_mode(client.process().input_fd(), why);
    ASSERT_FALSE(end_of_file.empty()) << why;
    // The first end-of-file hands over the partial line, the second ends input.
    client.process().write_input("last" + end_of_file + end_of_file);

    std::optional<test::datagram> last;
    ASSERT_TRUE(test::receive_within(server_, 5s, last))
        << "expected datagram 'last'; client's error output: " << test::error_so_far(client.process());
    EXPECT_EQ(last->bytes, "last");
    ASSERT_TRUE(test::exits_with(client.process(), 0)) << "the client, at the end of its input";
    EXPECT_EQ(client.process().output(), test::trace("send", server_.port(), "last"));
    EXPECT_EQ(client.process().error(), "");
    EXPECT_EQ(failed_sends(client.calls()), 5) << "sends that strace made fail";
}

}  // namespace
