#include "echo_server_fixture.hpp"

#include "proc_readings.hpp"
#include "waits.hpp"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace test {

std::optional<datagram> ask(udp_peer& client, std::uint16_t port, std::string_view text)
{
    return ask(client, loopback(port), text);
}

std::optional<datagram> ask(udp_peer& client, const sockaddr_in& to, std::string_view text)
{
    client.send_to(to, text);
    std::optional<datagram> answer;
    std::array<char, INET_ADDRSTRLEN> address{};
    inet_ntop(AF_INET, &to.sin_addr, address.data(), address.size());
    EXPECT_TRUE(receive_within(client, 2s, answer)) << "expected an answer to '" << text << "' sent to "
                                                    << address.data() << " port " << ntohs(to.sin_port);
    return answer;
}

testing::AssertionResult sessions_become(const child_process& server, std::size_t sessions,
                                         std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    std::size_t seen = 0;
    for (;;) {
        seen = socket_descriptors_of(server.pid()).size();
        if (seen == sessions + 1)
            return testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline || server.ended_unread(10ms))
            break;
    }
    return testing::AssertionFailure()
           << "expected " << sessions << " sessions beside the service socket, saw "
           << (seen == 0 ? 0 : seen - 1) << " (" << seen << " sockets) after " << describe_deadline(timeout);
}

bool one_line(const std::string& error)
{
    return !error.empty() && error.back() == '\n' && std::count(error.begin(), error.end(), '\n') == 1;
}

namespace {

// Whether error is the one line where a server says it answers, on any
// address; for a port other than 0, on that port.
bool only_service_notice(const std::string& error, std::uint16_t port)
{
    constexpr std::string_view start = "udp-echo-server: answering on ";
    const std::string end = port == 0 ? std::string("\n") : " port " + std::to_string(port) + "\n";
    return one_line(error) && error.rfind(start, 0) == 0 && error.size() >= start.size() + end.size() &&
           error.compare(error.size() - end.size(), end.size(), end) == 0;
}

void expect_serving_quietly(child_process& server, std::uint16_t port)
{
    ASSERT_TRUE(server.running()) << "the server ended while serving: " << server.wait_exit(1s)->describe()
                                  << ", stderr '" << server.error() << "'";
    server.stop(SIGTERM);
    EXPECT_EQ(server.output(), "");
    EXPECT_TRUE(only_service_notice(server.error(), port))
        << "expected only where it answers on standard error, got '" << server.error() << "'";
}

}  // namespace

void expect_still_serving(child_process& server)
{
    expect_serving_quietly(server, 0);
}

void expect_still_serving(echo_server_process& server)
{
    expect_serving_quietly(server.process(), server.port());
}

}  // namespace test
