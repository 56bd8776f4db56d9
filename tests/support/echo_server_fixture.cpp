#include "echo_server_fixture.hpp"

#include "waits.hpp"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <array>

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

bool one_line(const std::string& error)
{
    return !error.empty() && error.back() == '\n' && std::count(error.begin(), error.end(), '\n') == 1;
}

void expect_still_serving(child_process& server)
{
    ASSERT_TRUE(server.running()) << "the server ended while serving: " << server.wait_exit(1s)->describe()
                                  << ", stderr '" << server.error() << "'";
    server.stop(SIGTERM);
    EXPECT_EQ(server.output(), "");
    EXPECT_EQ(server.error(), "");
}

void expect_still_serving(echo_server_process& server)
{
    expect_still_serving(server.process());
}

}  // namespace test
