// The command line and the lifecycle of the real executable: where each form
// of the arguments sends the first line, and how a failed opening and a
// failed send end the client. What the end of piped input does is the
// message loop's (MessageLoopTest).

#include "case_names.hpp"
#include "child_process.hpp"
#include "ports.hpp"
#include "resolver_options.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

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
#include <string_view>
#include <vector>

namespace {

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

// Where the first line must go: to the test's peer, or to a port on
// 127.0.0.1 that the command line cannot choose.
enum class destination { peer, highest_port, default_port };

struct destination_case : test::named_row {
    std::vector<std::string> arguments;  // "{port}" is a test peer's port on 127.0.0.1
    destination reaches;
};

// The port on 127.0.0.1 that a row's line goes to when the test cannot pick
// it; 0 for the test's own peer.
std::uint16_t fixed_port_of(destination reaches)
{
    switch (reaches) {
    case destination::peer:
        return 0;
    case destination::highest_port:
        return 65535;
    case destination::default_port:
        return test::default_port();
    }
    return 0;
}

class ArgumentsChooseServer : public testing::TestWithParam<destination_case> {};

TEST_P(ArgumentsChooseServer, FirstLineReachesIt)
{
    const destination_case& c = GetParam();
    test::udp_peer peer;
    const std::uint16_t fixed_port = fixed_port_of(c.reaches);
    std::unique_ptr<test::udp_peer> fixed;
    if (fixed_port != 0) {
        int error = 0;
        fixed = test::bind_fixed_port(fixed_port, 3s, error);
        if (!fixed)
            GTEST_SKIP() << "UDP port " << fixed_port << " on 127.0.0.1 stayed busy for 3 s ("
                         << std::strerror(error)
                         << "), and this form of the command line can only reach that port";
    }
    const std::uint16_t destination = fixed_port != 0 ? fixed_port : peer.port();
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
    testing::Values(
        destination_case{"HostAndPort", {"127.0.0.1", "{port}"}, destination::peer},
        destination_case{"HostNameAndPort", {"localhost", "{port}"}, destination::peer},
        destination_case{"DigitsThenLetter", {"127.0.0.1", "{port}x"}, destination::peer},
        destination_case{"DigitsThenDot", {"127.0.0.1", "{port}.9"}, destination::peer},
        destination_case{"LeadingBlanks", {"127.0.0.1", " \t{port}"}, destination::peer},
        destination_case{"PlusSign", {"127.0.0.1", "+{port}"}, destination::peer},
        destination_case{"LeadingZeros", {"127.0.0.1", "000{port}"}, destination::peer},
        destination_case{"LowSixteenBitsCount", {"127.0.0.1", "{port+65536}"}, destination::peer},
        destination_case{"LowSixteenBitsOfLargerNumber", {"127.0.0.1", "{port+655360}"}, destination::peer},
        destination_case{"MinusOneIsHighestPort", {"127.0.0.1", "-1"}, destination::highest_port}),
    test::case_name{});

// The forms that reach the default port, 6000, which the tests that use it
// take turns at (their names hold Port6000).
INSTANTIATE_TEST_SUITE_P(
    Port6000, ArgumentsChooseServer,
    testing::Values(destination_case{"NoArgumentsIsLocalhost6000", {}, destination::default_port},
                    destination_case{"HostOnlyIsPort6000", {"127.0.0.1"}, destination::default_port},
                    destination_case{"HostNameOnly", {"localhost"}, destination::default_port},
                    destination_case{"ThreeArgumentsAreIgnored",
                                     {"127.0.0.2", "{port}", "extra"},
                                     destination::default_port},
                    destination_case{"FourArgumentsAreIgnored",
                                     {"127.0.0.2", "{port}", "a", "b"},
                                     destination::default_port}),
    test::case_name{});

// ---------------------------------------------------------------- failed opening

struct unknown_host_case : test::named_row {
    std::vector<std::string> arguments;
};

// This process's environment with the resolver's options of a lookup that
// must fail soon in place of any that it has.
std::vector<std::string> environment_with_quick_resolver()
{
    const std::string name = std::string(test::resolver_options_variable) + "=";
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!std::string_view(*variable).starts_with(name))
            environment.emplace_back(*variable);
    }
    environment.push_back(name + test::quick_resolver_options);
    return environment;
}

class HostNeitherResolvesNorParses : public testing::TestWithParam<unknown_host_case> {};

// The client's resolver gives up soon where no name server answers, and the
// failure ends the client all the same (EAI_AGAIN, where a name server
// that answers gives EAI_NONAME).
TEST_P(HostNeitherResolvesNorParses, EndsWithStatusOneAndNoOutput)
{
    const unknown_host_case& c = GetParam();
    test::child_process client(test::client_path(), c.arguments,
                               {.environment = environment_with_quick_resolver()});
    ASSERT_TRUE(test::exits_with(client, 1, answer_wait)) << "arguments" << joined(c.arguments);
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

// The cause of a send that depends on the machine's network, which a probe
// of the test's own finds out.
constexpr int probed_cause = -1;

struct send_failure_case : test::named_row {
    std::vector<std::string> arguments;  // "{port}" is a test peer's port
    bool to_peer;                        // the failed line's trace names the peer's port, else port 0
    int cause;                           // the errno that the report names, or probed_cause
};

// The errno that a send to host and port from a fresh socket, as the
// client's, would fail with; 0 if it would go out. A connect asks for the
// same route and makes the same checks as a send, and sends nothing. To the
// broadcast address, a network with a route there refuses a socket that has
// not asked for broadcasts (EACCES), and one without a route has nowhere to
// send it (ENETUNREACH, as with loopback alone).
int probe_send(const char* host, std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return errno;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, host, &to.sin_addr);
    const int cause = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
    close(fd);
    return cause;
}

// Each port text that reads as 0, and the broadcast address, which no
// socket may send to without asking and which has no route with loopback
// alone, fail the first send. Standard output and error are
// read apart here, so that each holds only its own part; MessageLoopTest's
// failure table shares one pipe between them, which shows their order.
class SendFails : public testing::TestWithParam<send_failure_case> {};

TEST_P(SendFails, TracesLineThenReportsOnceAndEndsWithStatusOne)
{
    const send_failure_case& c = GetParam();
    test::udp_peer peer;
    const std::vector<std::string> arguments = arguments_for(c.arguments, peer.port());
    int cause = c.cause;
    if (cause == probed_cause) {
        cause = probe_send(arguments[0].c_str(), peer.port());
        if (cause == 0)
            GTEST_SKIP() << "a socket of the test's own may send to " << arguments[0]
                         << ", so this network has no failure there to report";
    }
    test::child_process client(test::client_path(), arguments);
    client.write_input("x\n");
    client.close_input();

    ASSERT_TRUE(test::exits_with(client, 1, answer_wait)) << "arguments" << joined(arguments);
    EXPECT_EQ(client.output(), test::trace("send", c.to_peer ? peer.port() : 0, "x\n"));
    EXPECT_EQ(client.error(), "sendto: " + std::string(std::strerror(cause)) + "\n")
        << "one line on standard error, naming the failed send"
        << (c.cause == probed_cause ? ", as the test's own probe found" : "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLineTest, SendFails,
    testing::Values(send_failure_case{"PortZero", {"127.0.0.1", "0"}, false, EINVAL},
                    send_failure_case{"PortWithoutDigits", {"127.0.0.1", "x"}, false, EINVAL},
                    send_failure_case{"Port65536", {"127.0.0.1", "65536"}, false, EINVAL},
                    send_failure_case{"Broadcast", {"255.255.255.255", "{port}"}, true, probed_cause}),
    test::case_name{});

}  // namespace
