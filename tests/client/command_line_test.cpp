// The command line and the lifecycle of the real executable: where each form
// of the arguments sends the first line, and how a failed opening and a
// failed send end the client. What the end of piped input does is the
// message loop's (MessageLoopTest).

#include "case_names.hpp"
#include "child_process.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include "limits.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

#include "rows_by_name.hpp"

using namespace std::chrono_literals;

constexpr auto answer_wait = 5s;

// Replaces "{port}" in each argument with port, and "{port+N}" with port + N.
std::vector<std::string> arguments_for(const std::vector<std::string>& pattern, std::uint16_t port)
{
    std::vector<std::string> arguments;
    for (std::string argument : pattern) {
        const std::size_t at = argument.find("{port");
        if (at != std::string::npos) {
            const std::size_t close = argument.find('}', at);
            const std::string inside = argument.substr(at + 5, close - at - 5);
            const long value = port + (inside.empty() ? 0 : std::stol(inside.substr(1)));
            argument.replace(at, close - at + 1, std::to_string(value));
        }
        arguments.push_back(argument);
    }
    return arguments;
}

std::string joined(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const std::string& argument : arguments)
        text += " '" + argument + "'";
    return text.empty() ? " (none)" : text;
}

// ---------------------------------------------------------------- where the line goes

struct destination_case {
    const char* name;
    std::vector<std::string> arguments;  // "{port}" is a test peer's port on 127.0.0.1
    std::uint16_t fixed_port;            // 0: the test peer; else this port on 127.0.0.1
};

class ArgumentsChooseServer : public testing::TestWithParam<destination_case> {};

TEST_P(ArgumentsChooseServer, FirstLineReachesIt)
{
    const destination_case& c = GetParam();
    test::udp_peer peer;
    std::unique_ptr<test::udp_peer> fixed;
    if (c.fixed_port != 0) {
        int error = 0;
        fixed = test::bind_fixed_port(c.fixed_port, 3s, error);
        if (!fixed)
            GTEST_SKIP() << "UDP port " << c.fixed_port << " on 127.0.0.1 stayed busy for 3 s ("
                         << std::strerror(error)
                         << "), and this form of the command line can only reach that port";
    }
    const std::uint16_t destination = c.fixed_port != 0 ? c.fixed_port : peer.port();
    const std::vector<std::string> arguments = arguments_for(c.arguments, peer.port());

    test::child_process client(test::client_path(), arguments);
    client.write_input("probe\n");
    client.close_input();

    test::udp_peer& receiver = fixed ? *fixed : peer;
    std::optional<test::datagram> line;
    ASSERT_TRUE(test::receive_within(receiver, answer_wait, line))
        << "arguments" << joined(arguments) << ": expected datagram 'probe\\n' at port " << destination
        << "; stderr: " << client.error();
    EXPECT_EQ(line->bytes, "probe\n");
    const std::string trace = test::trace("send", destination, "probe\n");
    EXPECT_TRUE(client.wait_output_contains(trace, answer_wait))
        << "arguments" << joined(arguments) << ": expected '" << trace << "', got '" << client.output()
        << "'";
    EXPECT_TRUE(client.running()) << client.error();
}

INSTANTIATE_TEST_SUITE_P(
    CommandLineTest, ArgumentsChooseServer,
    testing::Values(destination_case{"HostAndPort", {"127.0.0.1", "{port}"}, 0},
                    destination_case{"HostNameAndPort", {"localhost", "{port}"}, 0},
                    destination_case{"DigitsThenLetter", {"127.0.0.1", "{port}x"}, 0},
                    destination_case{"DigitsThenDot", {"127.0.0.1", "{port}.9"}, 0},
                    destination_case{"LeadingBlanks", {"127.0.0.1", " \t{port}"}, 0},
                    destination_case{"PlusSign", {"127.0.0.1", "+{port}"}, 0},
                    destination_case{"LeadingZeros", {"127.0.0.1", "000{port}"}, 0},
                    destination_case{"LowSixteenBitsCount", {"127.0.0.1", "{port+65536}"}, 0},
                    destination_case{"LowSixteenBitsOfLargerNumber", {"127.0.0.1", "{port+655360}"}, 0},
                    destination_case{"MinusOneIsHighestPort", {"127.0.0.1", "-1"}, 65535}),
    test::case_name{});

// The forms that reach the default port, 6000, which the tests that use it
// take turns at (their names hold Port6000).
INSTANTIATE_TEST_SUITE_P(
    Port6000, ArgumentsChooseServer,
    testing::Values(
        destination_case{"NoArgumentsIsLocalhost6000", {}, udp::default_port},
        destination_case{"HostOnlyIsPort6000", {"127.0.0.1"}, udp::default_port},
        destination_case{"HostNameOnly", {"localhost"}, udp::default_port},
        destination_case{"ThreeArgumentsAreIgnored", {"127.0.0.2", "{port}", "extra"}, udp::default_port},
        destination_case{"FourArgumentsAreIgnored", {"127.0.0.2", "{port}", "a", "b"}, udp::default_port}),
    test::case_name{});

// ---------------------------------------------------------------- failed opening

struct unknown_host_case {
    const char* name;
    std::vector<std::string> arguments;
};

class HostNeitherResolvesNorParses : public testing::TestWithParam<unknown_host_case> {};

TEST_P(HostNeitherResolvesNorParses, EndsWithStatusOneAndNoOutput)
{
    const unknown_host_case& c = GetParam();
    test::child_process client(test::client_path(), c.arguments);
    const auto status = client.wait_exit(answer_wait);
    ASSERT_TRUE(status) << "arguments" << joined(c.arguments) << ": the client did not end within "
                        << test::describe_deadline(answer_wait);
    EXPECT_TRUE(status->exited && status->code == 1)
        << "arguments" << joined(c.arguments) << ": expected exit status 1, got " << status->describe();
    EXPECT_EQ(client.output(), "") << "nothing on standard output";
    EXPECT_EQ(client.error(), "") << "nothing on standard error";
}

INSTANTIATE_TEST_SUITE_P(CommandLineTest, HostNeitherResolvesNorParses,
                         testing::Values(unknown_host_case{"ReservedNameWithPort",
                                                           {"no-such-host.invalid", "7000"}},
                                         unknown_host_case{"ReservedNameAlone", {"no-such-host.invalid"}},
                                         unknown_host_case{"OctetAbove255", {"256.0.0.1", "7000"}},
                                         unknown_host_case{"EmptyHost", {"", "7000"}}),
                         test::case_name{});

// ---------------------------------------------------------------- failed send

struct send_failure_case {
    const char* name;
    std::vector<std::string> arguments;  // "{port}" is a test peer's port
    bool to_peer;                        // the failed line's trace names the peer's port, else port 0
    int cause;                           // the errno that the report names; 0: what a plain send meets
};

// The errno that a plain UDP socket meets sending to the limited broadcast
// without asking to: EACCES where a route leads there, ENETUNREACH on a host
// with loopback alone. Nothing leaves either way.
int broadcast_send_error(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    const sockaddr_in broadcast = test::loopback(port, "255.255.255.255");
    const ssize_t sent =
        sendto(fd, "x\n", 2, 0, reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast);
    const int error = sent < 0 ? errno : 0;
    close(fd);
    return error;
}

// Each port text that reads as 0, and a broadcast address that no socket may
// send to without asking (or, on loopback alone, has no route), fail the
// first send. Standard output and error are
// read apart here, so that each holds only its own part; MessageLoopTest's
// failure table shares one pipe between them, which shows their order.
class SendFails : public testing::TestWithParam<send_failure_case> {};

TEST_P(SendFails, TracesLineThenReportsOnceAndEndsWithStatusOne)
{
    const send_failure_case& c = GetParam();
    test::udp_peer peer;
    const std::vector<std::string> arguments = arguments_for(c.arguments, peer.port());
    test::child_process client(test::client_path(), arguments);
    client.write_input("x\n");
    client.close_input();

    const auto status = client.wait_exit(answer_wait);
    ASSERT_TRUE(status) << "arguments" << joined(arguments) << ": the client did not end within "
                        << test::describe_deadline(answer_wait);
    EXPECT_TRUE(status->exited && status->code == 1)
        << "arguments" << joined(arguments) << ": expected exit status 1, got " << status->describe();
    EXPECT_EQ(client.output(), test::trace("send", c.to_peer ? peer.port() : 0, "x\n"));
    const int cause = c.cause != 0 ? c.cause : broadcast_send_error(peer.port());
    ASSERT_NE(cause, 0) << "a plain send to the limited broadcast went out here";
    EXPECT_EQ(client.error(), "sendto: " + std::string(std::strerror(cause)) + "\n")
        << "one line on standard error, naming the failed send";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLineTest, SendFails,
    testing::Values(send_failure_case{"PortZero", {"127.0.0.1", "0"}, false, EINVAL},
                    send_failure_case{"PortWithoutDigits", {"127.0.0.1", "x"}, false, EINVAL},
                    send_failure_case{"Port65536", {"127.0.0.1", "65536"}, false, EINVAL},
                    send_failure_case{"Broadcast", {"255.255.255.255", "{port}"}, true, 0}),
    test::case_name{});

}  // namespace
