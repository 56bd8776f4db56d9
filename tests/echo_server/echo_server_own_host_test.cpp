// The echo server turned against its own host: forged datagrams and ICMP
// errors, inside a network namespace of the test's own, that would make it
// answer itself or another server for ever, or keep a session whose client
// has gone. Its processor time bounds a loop (a loop takes nearly all of
// it; an idle server next to none).

#include "case_names.hpp"
#include "child_process.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "forged_datagram.hpp"
#include "host_addresses.hpp"
#include "network_namespace.hpp"
#include "proc_readings.hpp"
#include "programs.hpp"
#include "remote_clients_fixture.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

#include "rows_by_name.hpp"

using namespace std::chrono_literals;
using test::ask;

// Ports of the namespace, which is the test's own: they are free in there.
constexpr std::uint16_t first_port = 7154;
constexpr std::uint16_t second_port = 7155;

class EchoServerOwnHostTest : public EchoServerOwnHostFixture {
protected:
    // Where address comes among the IPv4 addresses that the interface list
    // inside the namespace shows, as the server reads them; empty when it
    // does not show it.
    std::optional<std::size_t> interface_position(const char* address)
    {
        in_addr wanted{};
        std::size_t position = 0;
        bool found = false;
        EXPECT_EQ(inet_pton(AF_INET, address, &wanted), 1) << address;
        EXPECT_TRUE(host_->run_inside([&] {
            ifaddrs* interfaces = nullptr;
            ASSERT_EQ(getifaddrs(&interfaces), 0) << std::strerror(errno);
            for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
                if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
                    continue;
                sockaddr_in listed{};
                std::memcpy(&listed, entry->ifa_addr, sizeof listed);
                found = listed.sin_addr.s_addr == wanted.s_addr;
                position += found ? 0 : 1;
            }
            freeifaddrs(interfaces);
        })) << host_->failure();
        return found ? std::optional(position) : std::nullopt;
    }
};

// How many descriptors below limit pid has not opened. A tool such as
// valgrind may hold one of them, its log.
std::size_t free_descriptors(pid_t pid, rlim_t limit)
{
    const std::vector<int> open = test::descriptors_of(pid);
    return static_cast<std::size_t>(limit) -
           static_cast<std::size_t>(std::count_if(
               open.begin(), open.end(), [limit](int fd) { return static_cast<rlim_t>(fd) < limit; }));
}

// Two servers on one host, and one datagram forged from the second's
// service to the first's: the first answers from its session, the second
// answers that session from one of its own, and the first's session, which
// hears its client alone, drops it. Neither stays busy, and the first
// keeps its real client's session.
TEST_F(EchoServerOwnHostTest, TwoServersForgedAtEachOtherStopAfterTwoDatagrams)
{
    const auto first = start_server("127.0.0.1", first_port);
    const auto second = start_server("127.0.0.1", second_port);
    ASSERT_TRUE(first && second);
    const auto client = make_client();
    ASSERT_TRUE(client);
    const auto opened = ask(*client, test::loopback(first_port), "open\n");
    ASSERT_TRUE(opened);

    const test::cpu_reading first_before = test::read_cpu(*first);
    const test::cpu_reading second_before = test::read_cpu(*second);
    ASSERT_EQ(forge(test::loopback(second_port), test::loopback(first_port)), 0);
    const auto stray = client->receive(3s);
    EXPECT_FALSE(stray) << "the client got '" << stray->bytes << "' from port " << stray->from_port();
    EXPECT_TRUE(test::stayed_idle(*first, first_before));
    EXPECT_TRUE(test::stayed_idle(*second, second_before));

    const auto again = ask(*client, test::loopback(first_port), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), opened->from_port()) << "the client lost its session";
    test::expect_still_serving(*first);
    test::expect_still_serving(*second);
}

struct own_address_case {
    const char* name;
    std::vector<std::vector<std::string>> set_up;  // ip commands inside the namespace
    // ip_nonlocal_bind lets every address bind, so binding tells nothing and
    // the loopback network and the interfaces' addresses decide.
    bool binding_tells;
    const char* source;
    const char* destination;
    // Whether source is beyond the most interface addresses that the server
    // lists, so that a list cut short there would miss it.
    bool beyond_list = false;
    // The server's descriptor limit when not 0: its clients' sessions take
    // all that it has left, so that no socket can be opened to check an
    // address by binding it.
    rlim_t descriptor_limit = 0;
    // Descriptors that the server inherits within that limit. The server
    // keeps room for such a check beside a full table; descriptors that it
    // does not count on take that room.
    int inherited = 0;
};

class EchoServerOwnAddressTest : public EchoServerOwnHostTest,
                                 public ::testing::WithParamInterface<own_address_case> {};

// A datagram forged from one of the host's own addresses on the service
// port, to the service on the wildcard address, is the server's own: it is
// not answered and opens no session, so no echo with itself starts.
TEST_P(EchoServerOwnAddressTest, ForgedFromOwnAddressOpensNoSession)
{
    for (const std::vector<std::string>& words : GetParam().set_up)
        ASSERT_TRUE(host_->run_ip(words)) << host_->failure();
    if (!GetParam().binding_tells) {
        ASSERT_TRUE(host_->set_sysctl("net.ipv4.ip_nonlocal_bind", "1")) << host_->failure();
    }
    if (GetParam().beyond_list) {
        const std::optional<std::size_t> position = interface_position(GetParam().source);
        ASSERT_TRUE(position) << "the interface list does not show " << GetParam().source;
        ASSERT_GE(*position, echo::max_host_addresses) << "the interface list shows " << GetParam().source
                                                       << " among the addresses that the server keeps";
    }
    if (GetParam().descriptor_limit != 0) {
        if (const std::string why =
                test::start_up_limit_skip(test::server_path(), RLIMIT_NOFILE, GetParam().descriptor_limit);
            !why.empty())
            GTEST_SKIP() << why;
    }
    const auto server =
        start_server("0.0.0.0", first_port, GetParam().descriptor_limit, GetParam().inherited);
    ASSERT_TRUE(server);
    // Enough clients to take every descriptor that the server has left.
    const std::size_t sessions =
        GetParam().descriptor_limit == 0 ? 1 : free_descriptors(server->pid(), GetParam().descriptor_limit);
    ASSERT_GT(sessions, 0U) << "the server has no descriptor left for a session";
    std::vector<std::unique_ptr<test::udp_peer>> clients;
    std::vector<std::uint16_t> opened;
    for (std::size_t i = 0; i < sessions; ++i) {
        clients.push_back(make_client());
        ASSERT_TRUE(clients.back());
        const auto answer = ask(*clients.back(), test::loopback(first_port), "open\n");
        ASSERT_TRUE(answer) << "client " << i;
        opened.push_back(answer->from_port());
    }

    const test::cpu_reading before = test::read_cpu(*server);
    ASSERT_EQ(forge(test::loopback(first_port, GetParam().source),
                    test::loopback(first_port, GetParam().destination)),
              0);
    const auto stray = clients.front()->receive(1s);
    EXPECT_FALSE(stray) << "the client got '" << stray->bytes << "' from port " << stray->from_port();
    EXPECT_TRUE(test::stayed_idle(*server, before));
    for (std::size_t i = 0; i < sessions; ++i) {
        const auto again = ask(*clients[i], test::loopback(first_port), "again\n");
        ASSERT_TRUE(again) << "client " << i;
        EXPECT_EQ(again->from_port(), opened[i]) << "client " << i << " lost its session";
    }
    EXPECT_TRUE(test::sessions_become(*server, sessions)) << "the forged datagram was answered";
    test::expect_still_serving(*server);
}

// ip commands that add count addresses of 10.92.0.0/16 to lo, one by one.
std::vector<std::vector<std::string>> add_addresses(std::size_t count)
{
    std::vector<std::vector<std::string>> commands;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string address = "10.92." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
        commands.push_back({"address", "add", address + "/32", "dev", "lo"});
    }
    return commands;
}

// More interface addresses than the server lists, address last of them.
std::vector<std::vector<std::string>> add_addresses_then(const char* address)
{
    std::vector<std::vector<std::string>> commands = add_addresses(echo::max_host_addresses);
    commands.push_back({"address", "add", std::string(address) + "/32", "dev", "lo"});
    return commands;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, EchoServerOwnAddressTest,
    ::testing::Values(
        // Addresses on no interface, which no interface list shows.
        own_address_case{"LocalRoute",
                         {{"route", "add", "local", "10.91.77.0/24", "dev", "lo"}},
                         true,
                         "10.91.77.7",
                         "10.91.77.8"},
        own_address_case{"InterfaceAddress",
                         {{"address", "add", "10.91.78.1/32", "dev", "lo"}},
                         true,
                         "10.91.78.1",
                         "10.91.78.1"},
        // The interface list holds 127.0.0.1 alone.
        own_address_case{"SecondLoopbackWhereBindingTellsNothing", {}, false, "127.0.0.2", "127.0.0.1"},
        own_address_case{"InterfaceAddressWhereBindingTellsNothing",
                         {{"address", "add", "10.91.78.1/32", "dev", "lo"}},
                         false,
                         "10.91.78.1",
                         "10.91.78.1"},
        // A list that cannot hold every address counts every address as
        // possibly the host's own.
        own_address_case{"AddressBeyondInterfaceListWhereBindingTellsNothing",
                         add_addresses_then("10.91.79.1"), false, "10.91.79.1", "10.91.79.1", true},
        // Descriptors enough for ip netns exec, and for a tool's launcher
        // (start_up_limit_skip), which reads from descriptor 10, above the
        // inherited ones.
        own_address_case{"InterfaceAddressWhereNoSocketIsLeftToCheck",
                         {{"address", "add", "10.91.78.1/32", "dev", "lo"}},
                         true,
                         "10.91.78.1",
                         "10.91.78.1",
                         false,
                         12,
                         3}),
    test::case_name{});

}  // namespace
