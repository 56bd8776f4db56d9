// The command line and the lifecycle of the real executable: where each form
// of the arguments sends the first line, how a failed opening and a failed
// send end the client, and what the end of piped input does.

#include "child_process.hpp"
#include "udp_peer.hpp"

#include "limits.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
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

using namespace std::chrono_literals;

// Runs the real client as a child process against a UDP socket on loopback, and judges it by the
// datagrams that arrive, its two output streams and how it ends. Three tables of cases drive one
// parameterised test each, and a last test follows a single client from its first line to a
// signal. Argument patterns can name a port that is known only at run time, so a test binds its
// socket first, fills in the pattern, and starts the client after that. Binding first also lets
// the kernel queue a datagram that arrives before the test reads.
constexpr auto answer_wait = 5s;

// A UDP socket on a fixed port of 127.0.0.1, for the forms of the command
// line that name no port or a port that cannot be chosen freely.
class fixed_port_peer {
public:
    // Binds the port, waiting up to patience for it while it is busy: the
    // cases of this suite that need it run in parallel and each holds it for
    // a moment only.
    fixed_port_peer(std::uint16_t port, std::chrono::milliseconds patience)
    {
        // SOCK_CLOEXEC keeps the descriptor out of the client started later; an inherited copy
        // would hold the port for as long as that process lives.
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        const sockaddr_in address = test::loopback(port);
        // The deadline is set once, so patience bounds all the retries together. Bind comes before
        // the check, so even zero patience gets one try.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error_ = errno;
            // Only a busy port is worth another try; any other error ends the wait at once. The
            // errno value is saved before close, which may overwrite it, and fd_ goes back to -1
            // so that bound() is false and the destructor does not close the descriptor again.
            if (error_ != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) {
                close(fd_);
                fd_ = -1;
                return;
            }
            // Poll with no descriptors is a plain 10 ms sleep between tries.
            poll(nullptr, 0, 10);
        }
    }
    ~fixed_port_peer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // The object owns its descriptor; a copy would close it a second time.
    fixed_port_peer(const fixed_port_peer&) = delete;
    fixed_port_peer& operator=(const fixed_port_peer&) = delete;

    [[nodiscard]] bool bound() const { return fd_ >= 0; }
    // Meaningful only while bound() is false: after a bind that succeeded on a retry it still
    // holds EADDRINUSE.
    [[nodiscard]] int error() const { return error_; }

    // The next datagram's bytes, or nothing when none comes within timeout.
    [[nodiscard]] std::optional<std::string> receive(std::chrono::milliseconds timeout) const
    {
        pollfd wait{fd_, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is never cut short.
        std::array<char, 65536> buffer{};
        // A datagram that poll announced can still be dropped, for a bad checksum say; without
        // MSG_DONTWAIT the call would then block past the timeout.
        const ssize_t count = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count < 0)
            return std::nullopt;
        // An empty datagram gives an empty string, which differs from no datagram at all.
        return std::string(buffer.data(), static_cast<std::size_t>(count));
    }

private:
    int fd_ = -1;
    int error_ = 0;
};

// Replaces "{port}" in each argument with port, and "{port+N}" with port + N.
std::vector<std::string> arguments_for(const std::vector<std::string>& pattern, std::uint16_t port)
{
    std::vector<std::string> arguments;
    for (std::string argument : pattern) {
        // Only the first placeholder in an argument is replaced, and it must have its closing
        // brace.
        const std::size_t at = argument.find("{port");
        if (at != std::string::npos) {
            const std::size_t close = argument.find('}', at);
            // The 5 is the length of "{port". In "{port+65536}" at is 0 and close is 11, so inside
            // is the 6 characters "+65536"; in "{port}" it is empty and adds nothing.
            const std::string inside = argument.substr(at + 5, close - at - 5);
            // The sum is a long so that it can pass 65535: port 40000 with "{port+65536}" gives
            // 105536, and the client sees that whole number.
            const long value = port + (inside.empty() ? 0 : std::stol(inside.substr(1)));
            // Text around the placeholder stays, so "000{port}" becomes "00040000" for port 40000.
            argument.replace(at, close - at + 1, std::to_string(value));
        }
        arguments.push_back(argument);
    }
    return arguments;
}

// Quotes make empty arguments and leading blanks visible in failure messages.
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

// Cases show by name in test listings.
void PrintTo(const destination_case& c, std::ostream* out)
{
    *out << c.name;
}

class ArgumentsChooseServer : public testing::TestWithParam<destination_case> {};

TEST_P(ArgumentsChooseServer, FirstLineReachesIt)
{
    const destination_case& c = GetParam();
    // Needed even when a fixed port is expected: the cases with ignored arguments still put this
    // peer's port on the command line, and the line must go elsewhere.
    test::udp_peer peer;
    // Optional because only some cases need it; it is built in place, as the class can be neither
    // copied nor moved.
    std::optional<fixed_port_peer> fixed;
    if (c.fixed_port != 0) {
        fixed.emplace(c.fixed_port, 3s);
        if (!fixed->bound())
            GTEST_SKIP() << "UDP port " << c.fixed_port << " on 127.0.0.1 stayed busy for 3 s ("
                         << std::strerror(fixed->error())
                         << "), and this form of the command line can only reach that port";
    }
    const std::uint16_t destination = c.fixed_port != 0 ? c.fixed_port : peer.port();
    const std::vector<std::string> arguments = arguments_for(c.arguments, peer.port());

    test::child_process client(test::client_path(), arguments);
    client.write_input("probe\n");
    client.close_input();

    // Both branches must have one type, so the lambda reduces the peer's datagram to its bytes.
    const std::optional<std::string> line =
        fixed ? fixed->receive(answer_wait) : [&]() -> std::optional<std::string> {
        auto got = peer.receive(answer_wait);
        return got ? std::optional(got->bytes) : std::nullopt;
    }();
    ASSERT_TRUE(line) << "arguments" << joined(arguments) << ": expected datagram 'probe\\n' at port "
                      << destination << ", got nothing within 5 s; stderr: " << client.error();
    EXPECT_EQ(*line, "probe\n");
    // The trace shows the port really used, not the argument as typed: for "105536" it must say
    // 40000.
    const std::string trace = "send " + std::to_string(destination) + " : probe\n";
    EXPECT_TRUE(client.wait_output_contains(trace, answer_wait))
        << "arguments" << joined(arguments) << ": expected '" << trace << "', got '" << client.output()
        << "'";
    EXPECT_TRUE(client.running()) << client.error();
}

INSTANTIATE_TEST_SUITE_P(
    CommandLineTest, ArgumentsChooseServer,
    testing::Values(
        destination_case{"NoArgumentsIsLocalhost6000", {}, udp::default_port},
        destination_case{"HostOnlyIsPort6000", {"127.0.0.1"}, udp::default_port},
        destination_case{"HostNameOnly", {"localhost"}, udp::default_port},
        destination_case{"HostAndPort", {"127.0.0.1", "{port}"}, 0},
        destination_case{"HostNameAndPort", {"localhost", "{port}"}, 0},
        destination_case{"ThreeArgumentsAreIgnored", {"127.0.0.2", "{port}", "extra"}, udp::default_port},
        destination_case{"FourArgumentsAreIgnored", {"127.0.0.2", "{port}", "a", "b"}, udp::default_port},
        destination_case{"DigitsThenLetter", {"127.0.0.1", "{port}x"}, 0},
        destination_case{"DigitsThenDot", {"127.0.0.1", "{port}.9"}, 0},
        destination_case{"LeadingBlanks", {"127.0.0.1", " \t{port}"}, 0},
        destination_case{"PlusSign", {"127.0.0.1", "+{port}"}, 0},
        destination_case{"LeadingZeros", {"127.0.0.1", "000{port}"}, 0},
        destination_case{"LowSixteenBitsCount", {"127.0.0.1", "{port+65536}"}, 0},
        destination_case{"LowSixteenBitsOfLargerNumber", {"127.0.0.1", "{port+655360}"}, 0},
        destination_case{"MinusOneIsHighestPort", {"127.0.0.1", "-1"}, 65535}),
    [](const testing::TestParamInfo<destination_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- failed opening

struct unknown_host_case {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const unknown_host_case& c, std::ostream* out)
{
    *out << c.name;
}

class HostNeitherResolvesNorParses : public testing::TestWithParam<unknown_host_case> {};

// No input is written, so the client has to end because of the host alone.
TEST_P(HostNeitherResolvesNorParses, EndsWithStatusOneAndNoOutput)
{
    const unknown_host_case& c = GetParam();
    test::child_process client(test::client_path(), c.arguments);
    const auto status = client.wait_exit(answer_wait);
    ASSERT_TRUE(status) << "arguments" << joined(c.arguments) << ": the client did not end within 5 s";
    // Checking exited as well keeps a death by signal from passing as a status.
    EXPECT_TRUE(status->exited && status->code == 1)
        << "arguments" << joined(c.arguments) << ": expected exit status 1, got " << status->describe();
    EXPECT_EQ(client.output(), "") << "nothing on standard output";
    EXPECT_EQ(client.error(), "") << "nothing on standard error";
}

// The top-level name "invalid" is reserved and never resolves, so these cases do not depend on the
// network's name servers.
INSTANTIATE_TEST_SUITE_P(
    CommandLineTest, HostNeitherResolvesNorParses,
    testing::Values(unknown_host_case{"ReservedNameWithPort", {"no-such-host.invalid", "7000"}},
                    unknown_host_case{"ReservedNameAlone", {"no-such-host.invalid"}},
                    unknown_host_case{"OctetAbove255", {"256.0.0.1", "7000"}},
                    unknown_host_case{"EmptyHost", {"", "7000"}}),
    [](const testing::TestParamInfo<unknown_host_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- failed send

struct send_failure_case {
    const char* name;
    std::vector<std::string> arguments;  // "{port}" is a test peer's port
    // May hold "{port}" as well, filled in by the same function as the arguments.
    std::string trace;                   // the failed line's trace
    int cause;                           // the errno that the report names
};

void PrintTo(const send_failure_case& c, std::ostream* out)
{
    *out << c.name;
}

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
    ASSERT_TRUE(status) << "arguments" << joined(arguments) << ": the client did not end within 5 s";
    EXPECT_TRUE(status->exited && status->code == 1)
        << "arguments" << joined(arguments) << ": expected exit status 1, got " << status->describe();
    // Compared whole, so a second trace or any other output fails the case. The trace passes
    // through arguments_for as a list of one, and its only element is taken back.
    EXPECT_EQ(client.output(), arguments_for({c.trace}, peer.port())[0]);
    EXPECT_EQ(client.error(), "sendto: " + std::string(std::strerror(c.cause)) + "\n")
        << "one line on standard error, naming the failed send";
}

// Three of the cases end up at port 0, which Linux refuses with EINVAL: "x" has no digits, and
// 65536 has sixteen low bits of zero. The broadcast case has a usable port but fails with EACCES,
// as the socket lacks permission to broadcast.
INSTANTIATE_TEST_SUITE_P(
    CommandLineTest, SendFails,
    testing::Values(send_failure_case{"PortZero", {"127.0.0.1", "0"}, "send 0 : x\n", EINVAL},
                    send_failure_case{"PortWithoutDigits", {"127.0.0.1", "x"}, "send 0 : x\n", EINVAL},
                    send_failure_case{"Port65536", {"127.0.0.1", "65536"}, "send 0 : x\n", EINVAL},
                    send_failure_case{
                        "Broadcast", {"255.255.255.255", "{port}"}, "send {port} : x\n", EACCES}),
    [](const testing::TestParamInfo<send_failure_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- end of piped input

TEST(CommandLineTest, EndOfPipedInputFlushesTracesAndKeepsRelaying)
{
    test::udp_peer server;
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())});
    client.write_input("a\nb\n");
    client.close_input();

    // The client's own port is not known beforehand; it is learnt from the sender of each datagram
    // and used for the answer below.
    std::optional<sockaddr_in> client_address;
    for (const char* expected : {"a\n", "b\n"}) {
        const auto line = server.receive(answer_wait);
        ASSERT_TRUE(line) << "expected datagram '" << expected << "', got nothing within 5 s";
        EXPECT_EQ(line->bytes, expected);
        client_address = line->from;
    }
    const std::string port = std::to_string(server.port());
    const std::string traces = "send " + port + " : a\nsend " + port + " : b\n";
    // This wait must come before the answer is sent; otherwise the answer's arrival could be what
    // brought the traces out.
    EXPECT_TRUE(client.wait_output_contains(traces, answer_wait))
        << "every trace must be out once input ends, with no answer and no signal; got '" << client.output()
        << "'";

    server.send_to(*client_address, "late answer");
    const std::string shown = traces + "recv " + port + " : late answer\n";
    // Equality rather than a search, so repeated or extra output fails; the wait allows the text
    // to arrive in pieces.
    EXPECT_TRUE(client.wait_output([&](const std::string& so_far) { return so_far == shown; }, answer_wait))
        << "expected '" << shown << "', got '" << client.output() << "'";
    EXPECT_TRUE(client.running()) << "the client must go on after piped input ends; stderr: "
                                  << client.error();
    EXPECT_EQ(client.error(), "");

    // The client does not end by itself here, so the test stops it, and the status must show death
    // by that very signal rather than an exit.
    const test::exit_status status = client.stop(SIGTERM);
    EXPECT_EQ(status.signal, SIGTERM) << status.describe();
}

}  // namespace
