// The client as a person runs it against the companion echo server: both
// real programs, the client following the server's session port.

#include "asked_address_fixture.hpp"
#include "child_process.hpp"
#include "echo_server_process.hpp"
#include "programs.hpp"
#include "terminal_modes.hpp"
#include "traces.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

// Types first and then second into client, started for the server's
// service port: the answer to first comes from a session port other than
// the service's, and second goes there and is answered from there. expected
// is then all that the client printed.
void expect_lines_follow_session(test::child_process& client, std::uint16_t service_port,
                                 std::string_view first, std::string_view second, std::string& expected)
{
    client.write_input(first);
    const std::string first_send = test::trace("send", service_port, first);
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
    EXPECT_NE(session, std::to_string(service_port)) << "the answer came from the service port";
    EXPECT_EQ(rest, test::trace("recv", session, first));

    client.write_input(second);
    expected = first_send + test::trace("recv", session, first) + test::trace("send", session, second) +
               test::trace("recv", session, second);
    EXPECT_TRUE(client.wait_output_contains(expected, 2s))
        << "expected '" << expected << "', got '" << client.output() << "'";
}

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

    std::string expected;
    ASSERT_NO_FATAL_FAILURE(
        expect_lines_follow_session(client, server.port(), "hello\n", "second line\n", expected));

    client.write_input(end_of_file);
    EXPECT_TRUE(test::exits_with(client, 0)) << "after end of file";
    EXPECT_TRUE(server.process().running()) << "the server ended with the client";
}

using ClientWithEchoServerAskedAddressTest = EchoServerAskedAddressFixture;

// The real client follows only an answer from the address that it asked, so
// its second line reaches the session port only when the answer came from
// there.
TEST_F(ClientWithEchoServerAskedAddressTest, SecondLineGoesToTheSessionPort)
{
    test::child_process client(test::client_path(), {"127.0.0.2", std::to_string(server_.port())});
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(expect_lines_follow_session(client, server_.port(), "one\n", "two\n", expected));
    // At the end of a pipe's input the client still waits for answers.
    client.stop(SIGTERM);
    EXPECT_EQ(client.output(), expected);
}

}  // namespace
