// The companion echo server as a real process on a free loopback port, and
// the client talking to it.

#include "case_names.hpp"
#include "child_process.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "sessions.hpp"
#include "terminal_modes.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

// Table rows show by name in test listings and failure messages. GoogleTest
// finds PrintTo by argument-dependent lookup, which clang-tidy does not follow.
using test::PrintTo;  // NOLINT(misc-unused-using-decls)

using namespace std::chrono_literals;

constexpr std::size_t most_sessions = echo::max_sessions;

using test::ask;

TEST_F(EchoServerTest, AnswersFromSessionPortOtherThanServicePort)
{
    test::udp_peer client;
    const auto answer = ask(client, server_.port(), "hello\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, "hello");
    EXPECT_NE(answer->from_port(), server_.port());
    EXPECT_EQ(answer->from.sin_addr.s_addr, test::loopback(0).sin_addr.s_addr);
}

TEST_F(EchoServerTest, LaterDatagramsAnsweredFromSameSessionPortWhereverSent)
{
    test::udp_peer client;
    const auto first = ask(client, server_.port(), "one\n");
    ASSERT_TRUE(first);
    const std::uint16_t session = first->from_port();
    for (const std::uint16_t to : {server_.port(), session, server_.port()}) {
        const auto answer = ask(client, to, "again\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->from_port(), session) << "sent to port " << to;
    }
}

TEST_F(EchoServerTest, TwoClientsGetDifferentSessionPorts)
{
    test::udp_peer first;
    test::udp_peer second;
    const auto first_answer = ask(first, server_.port(), "first\n");
    const auto second_answer = ask(second, server_.port(), "second\n");
    ASSERT_TRUE(first_answer && second_answer);
    EXPECT_EQ(first_answer->bytes, "first");
    EXPECT_EQ(second_answer->bytes, "second");
    EXPECT_NE(first_answer->from_port(), second_answer->from_port());
    EXPECT_NE(first_answer->from_port(), server_.port());
    EXPECT_NE(second_answer->from_port(), server_.port());
}

// Once all sessions are taken, a new client closes the least recently used
// one; that client starts over on a new port and the rest keep theirs.
TEST_F(EchoServerTest, NewClientBeyondLimitEvictsLeastRecentlyUsedSession)
{
    std::vector<std::unique_ptr<test::udp_peer>> clients;
    std::vector<std::uint16_t> sessions;
    for (std::size_t i = 0; i <= most_sessions; ++i)
        clients.push_back(std::make_unique<test::udp_peer>());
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
    EXPECT_EQ(std::set<std::uint16_t>(sessions.begin(), sessions.end()).size(), sessions.size())
        << "two sessions share a port";

    for (std::size_t i = 0; i <= most_sessions; ++i) {
        if (i == 1)
            continue;
        const auto answer = ask(*clients[i], server_.port(), "still\n");
        ASSERT_TRUE(answer) << "client " << i;
        EXPECT_EQ(answer->from_port(), sessions[i]) << "client " << i << " lost its session";
    }
    const auto evicted = ask(*clients[1], server_.port(), "back\n");
    ASSERT_TRUE(evicted);
    EXPECT_EQ(evicted->bytes, "back");
    EXPECT_NE(evicted->from_port(), sessions[1]) << "the least recently used session was not closed";
}

struct answer_case {
    const char* name;
    std::string sent;
    std::string answered;
};

class EchoServerAnswerTest : public ::testing::TestWithParam<answer_case> {};

// Each answer is one console line: the text less one trailing line break.
TEST_P(EchoServerAnswerTest, AnswersTextWithoutTrailingLineBreak)
{
    test::echo_server_process server;
    ASSERT_TRUE(server.started()) << server.failure();
    test::udp_peer client;
    client.send_to_port(server.port(), GetParam().sent);
    std::optional<test::datagram> answer;
    ASSERT_TRUE(test::receive_within(client, 2s, answer))
        << "expected an answer '" << GetParam().answered << "'";
    EXPECT_EQ(answer->bytes, GetParam().answered);
}

INSTANTIATE_TEST_SUITE_P(Texts, EchoServerAnswerTest,
                         ::testing::Values(answer_case{"Line", "hello\n", "hello"},
                                           answer_case{"NoLineBreak", "hello", "hello"},
                                           answer_case{"OnlyLastBreakGoes", "a\n\n", "a\n"},
                                           answer_case{"LineBreakAlone", "\n", ""},
                                           answer_case{"Empty", "", ""},
                                           answer_case{"BreakInside", "a\nb", "a\nb"},
                                           answer_case{"LongestClientDatagram", std::string(1022, 'x') + "\n",
                                                       std::string(1022, 'x')}),
                         test::case_name{});

// A command line that the server cannot serve: one line on standard error,
// nothing on standard output, status 1.
struct refusal_case {
    const char* name;
    std::vector<std::string> arguments;  // "{busy}" stands for a port that a socket of the test holds
};

class EchoServerRefusalTest : public ::testing::TestWithParam<refusal_case> {};

TEST_P(EchoServerRefusalTest, PrintsOneLineAndEndsWithStatusOne)
{
    test::udp_peer holder;
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& argument : arguments)
        if (argument == "{busy}")
            argument = std::to_string(holder.port());
    test::child_process server(test::server_path(), arguments);
    const auto status = server.wait_exit(5s);
    ASSERT_TRUE(status) << "the server still runs " << test::describe_deadline(5s) << " after start";
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    EXPECT_EQ(server.output(), "");
    EXPECT_TRUE(test::one_line(server.error()))
        << "expected one line on standard error, got '" << server.error() << "'";
}

INSTANTIATE_TEST_SUITE_P(CommandLines, EchoServerRefusalTest,
                         ::testing::Values(refusal_case{"PortZero", {"127.0.0.1", "0"}},
                                           refusal_case{"PortAboveRange", {"127.0.0.1", "65536"}},
                                           refusal_case{"PortNotNumber", {"127.0.0.1", "x"}},
                                           refusal_case{"PortWithTrailingLetter", {"127.0.0.1", "12a"}},
                                           refusal_case{"PortEmpty", {"127.0.0.1", ""}},
                                           refusal_case{"PortNegative", {"127.0.0.1", "-1"}},
                                           refusal_case{"PortWithPlusSign", {"127.0.0.1", "+1"}},
                                           refusal_case{"PortWithLeadingBlank", {"127.0.0.1", " 1"}},
                                           // A documentation address that no interface here holds:
                                           // the bind fails and nothing is sent anywhere.
                                           refusal_case{"HostNotLocal", {"192.0.2.1", "{busy}"}},
                                           refusal_case{"PortBusy", {"127.0.0.1", "{busy}"}},
                                           refusal_case{"TooManyArguments",
                                                        {"127.0.0.1", "{busy}", "extra"}}),
                         test::case_name{});

// The session as a person has it: lines typed on a terminal come back from
// the server's session port, and the client sends the next lines there.
TEST(ClientWithEchoServerTest, TypedLinesFollowTheSessionPort)
{
    test::echo_server_process server;
    ASSERT_TRUE(server.started()) << server.failure();
    const test::spawn_options on_terminal{test::stream_setup::terminal, test::stream_setup::terminal,
                                          test::stream_setup::terminal};
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())},
                               on_terminal);
    std::string why;
    const std::string end_of_file = test::set_canonical_mode(client.input_fd(), why);
    ASSERT_FALSE(end_of_file.empty()) << why;

    const std::string service = std::to_string(server.port());
    client.write_input("hello\n");
    const std::string first_send = test::trace("send", server.port(), "hello\n");
    const auto answered = [](const std::string& out) {
        const std::size_t at = out.find("recv ");
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
    };
    ASSERT_TRUE(client.wait_output(answered, 2s))
        << "expected '" << first_send << "' and an answer, got '" << client.output() << "'";
    const std::string& output = client.output();
    ASSERT_EQ(output.rfind(first_send, 0), 0U) << "got '" << output << "'";
    const std::string rest = output.substr(first_send.size());
    ASSERT_EQ(rest.rfind("recv ", 0), 0U) << "got '" << output << "'";
    const std::string session = rest.substr(5, rest.find(' ', 5) - 5);
    EXPECT_NE(session, service) << "the answer came from the service port";
    EXPECT_EQ(rest, test::trace("recv", session, "hello\n"));

    client.write_input("second line\n");
    const std::string expected = first_send + test::trace("recv", session, "hello\n") +
                                 test::trace("send", session, "second line\n") +
                                 test::trace("recv", session, "second line\n");
    EXPECT_TRUE(client.wait_output_contains(expected, 2s))
        << "expected '" << expected << "', got '" << client.output() << "'";

    client.write_input(end_of_file);
    const auto status = client.wait_exit(5s);
    ASSERT_TRUE(status) << "the client still runs " << test::describe_deadline(5s) << " after end of file";
    EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
    EXPECT_TRUE(server.process().running()) << "the server ended with the client";
}

}  // namespace
