// Which addresses are the echo server's own, on a real network of the
// test's own (remote_clients_fixture.hpp) and in a network namespace of the
// test's own, its own host:
// - only the server's own addresses mark a datagram on one of its port
//   numbers as its own: a remote client on any port number is answered,
//   and one forged from the server's address on a real interface is not;
// - its own host's addresses are those that bind, local routes included,
//   and where binding tells nothing (ip_nonlocal_bind, or no descriptor
//   left for the check) those of the interface list, whose entries that are
//   not IPv4 addresses are none; a list too long to hold counts every
//   address as possibly the host's own;
// - a remote client on one of the server's port numbers costs at most one
//   check of its address a second, as udp-echo-server(1) states it, not one
//   for each datagram.
// Which sources are the server's own is a table of session_rules_test.cpp
// (SessionRulesOwnSourceTest); these cases show what the host's addresses
// are to the sockets.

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
#include "syscall_trace.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test::ask;

using test::hosts::client_address;
using test::hosts::second_client_address;
using test::hosts::server_address;
using test::hosts::service_port;

// A port of the own host's namespace, which is the test's own: it is free in there.
constexpr std::uint16_t first_port = 7154;

class EchoServerRemoteClientTest : public EchoServerRemoteClientFixture {};

// Which of the server's port numbers a second remote client sends from.
enum class claimed_port { service, session };

struct remote_case : test::named_row {
    claimed_port port;
    const char* server = "0.0.0.0";  // the address that the server serves on
};

// A test of each of the server's port numbers, claimed by another socket,
// with the server on the wildcard address or on its interface's address alone.
class EchoServerClaimedPortTest : public EchoServerRemoteClientTest,
                                  public ::testing::WithParamInterface<remote_case> {
protected:
    [[nodiscard]] std::string server_host() const override { return GetParam().server; }

    // The port number of the case: the service's, or that of session.
    static std::uint16_t claimed(std::uint16_t session)
    {
        return GetParam().port == claimed_port::service ? service_port : session;
    }
};

const auto claimed_ports = ::testing::Values(
    remote_case{"ServicePort", claimed_port::service}, remote_case{"SessionPort", claimed_port::session},
    remote_case{"ServicePortOfServerOnOneAddress", claimed_port::service, server_address},
    remote_case{"SessionPortOfServerOnOneAddress", claimed_port::session, server_address});

class EchoServerRemotePortTest : public EchoServerClaimedPortTest {};

// Symmetric protocols bind the same port at both ends, and a remote host
// hands out its ephemeral ports from the same range as this one: a client
// on another host whose port number is one of the server's is a client like
// any other, whether the server serves on the wildcard address or on one
// address, the only one that is its own then.
TEST_P(EchoServerRemotePortTest, RemoteClientOnServersPortNumberIsAnswered)
{
    std::uint16_t session = 0;
    const auto first = open_client(session);
    ASSERT_TRUE(first);

    const std::uint16_t port = claimed(session);
    const auto second = make_client(second_client_address, port);
    ASSERT_TRUE(second);
    const auto answer = ask(*second, service(), "same port\n");
    ASSERT_TRUE(answer) << "a remote client on port " << port << " was taken for the server itself";
    EXPECT_EQ(answer->bytes, "same port");
    EXPECT_NE(answer->from_port(), session);
    const auto again = ask(*second, test::ipv4(server_address, answer->from_port()), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), answer->from_port()) << "the second client lost its session";
    const auto still = ask(*first, service(), "still\n");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->from_port(), session) << "the first client lost its session";
}

INSTANTIATE_TEST_SUITE_P(Ports, EchoServerRemotePortTest, claimed_ports, test::case_name{});

class EchoServerOwnInterfaceTest : public EchoServerClaimedPortTest {};

// The server's address on a real interface is as much its own as the
// loopback, and for a server on that address alone the one address that is:
// a datagram forged from there on one of its ports would start an echo of
// the server with itself. Its processor time over the next second
// bounds such a loop; its client is still answered.
TEST_P(EchoServerOwnInterfaceTest, ForgedFromOwnInterfaceAddressIsNotAnswered)
{
    if (const std::string why =
            test::emulation_skip(test::server_path(), test::emulation_gap::process_readings);
        !why.empty())
        GTEST_SKIP() << why;
    std::uint16_t session = 0;
    const auto client = open_client(session);
    ASSERT_TRUE(client);
    const std::uint16_t port = claimed(session);

    const test::processor_reading before = test::read_processor(*server_);
    int sent = -1;
    ASSERT_TRUE(servers_->run_inside([&] {
        sent = test::send_forged_datagram(test::ipv4(server_address, port), service(), "forged\n");
    })) << servers_->failure();
    ASSERT_EQ(sent, 0) << std::strerror(sent);
    const auto stray = client->receive(1s);
    EXPECT_FALSE(stray) << "the client got '" << stray->bytes << "' from port " << stray->from_port();
    EXPECT_TRUE(test::stays_idle(*server_, before, 0.25)) << "after the forged datagram";
    const auto again = ask(*client, service(), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), session) << "the client lost its session";
}

INSTANTIATE_TEST_SUITE_P(Ports, EchoServerOwnInterfaceTest, claimed_ports, test::case_name{});

struct check_case : test::named_row {
    // ip_nonlocal_bind lets every address bind, so binding tells nothing and
    // the interface list decides.
    bool binding_tells;
    // How many of the two clients' datagrams a second may cost a check: one
    // of each client where binding tells, each address bound in its turn;
    // one in all where the interface list decides, looked up at most once a
    // second for every address, as binding is tried again at most once a
    // second to see whether it tells.
    int checks_a_second;
};

class EchoServerOwnCheckTest : public EchoServerRemoteClientTest,
                               public ::testing::WithParamInterface<check_case> {
protected:
    // From the server's start, so that it knows from then on whether binding tells.
    bool prepare_server_host(std::string& why) override
    {
        if (GetParam().binding_tells || servers_->set_sysctl("net.ipv4.ip_nonlocal_bind", "1"))
            return true;
        why = servers_->failure();
        return false;
    }
};

// A wake of the server: the calls that it made after a wait for its sockets
// returned, up to its next wait, and when the first of them began.
struct server_wake {
    std::chrono::microseconds time{};
    std::size_t calls = 0;
};

// The server's wakes in calls, a wake with no call after its wait left out.
// The wait is epoll's where the system has it, poll's elsewhere.
std::vector<server_wake> wakes_in(const std::vector<test::traced_call>& calls)
{
    constexpr std::array<std::string_view, 5> waits = {"epoll_wait", "epoll_pwait", "epoll_pwait2", "poll",
                                                       "ppoll"};
    std::vector<server_wake> wakes;
    bool waited = false;
    for (const test::traced_call& call : calls) {
        if (std::find(waits.begin(), waits.end(), call.name) != waits.end()) {
            waited = true;
            continue;
        }
        if (!waited && wakes.empty())
            continue;
        if (waited)
            wakes.push_back({call.time, 0});
        waited = false;
        ++wakes.back().calls;
    }
    return wakes;
}

// udp-echo-server(1): the server checks whether an address is the host's
// only when a datagram from it claims one of the server's port numbers, and
// keeps the verdict for a second, so that a remote client on such a port
// costs no check for each datagram. Two remote clients on the service
// port's number, each on an address of its own, send one datagram after
// another for more than two seconds: at most one datagram of each a second
// costs more system calls than a datagram of a client on another port
// costs, however the check is made; where the interface list decides, at
// most one of either a second. Two clients on ordinary ports, whose
// datagrams cost no check, show that cost first. strace, attached to the
// server, counts every call that it makes after each wait.
TEST_P(EchoServerOwnCheckTest, RemoteClientsOnServicePortCostAtMostOneCheckASecond)
{
    using test::hosts::client_host;
    if (const std::string why = test::strace_unusable(test::server_path()); !why.empty())
        GTEST_SKIP() << why;
    if (test::under_tool(test::server_path()))
        GTEST_SKIP()
            << "the server runs under a tool whose own system calls in each wake strace counts with the "
               "server's";
    constexpr int plain_rounds = 20;
    constexpr int least_rounds = 50;
    constexpr auto least_span = 2500ms;
    constexpr auto gap = 50ms;
    std::array<std::unique_ptr<test::udp_peer>, 2> plain = {make_client(client_host(0)),
                                                            make_client(client_host(1))};
    std::array<std::unique_ptr<test::udp_peer>, 2> claiming = {
        make_client(client_address, service_port), make_client(second_client_address, service_port)};
    for (const auto& client : {plain[0].get(), plain[1].get(), claiming[0].get(), claiming[1].get()}) {
        ASSERT_TRUE(client);
        ASSERT_TRUE(ask(*client, service(), "open\n")) << "the client on port " << client->port();
    }
    test::attached_trace tracer(server_->pid(), "all");
    if (!tracer.attached())
        GTEST_SKIP() << tracer.failure();
    // Each round asks both clients in turn; the waits for a stray answer
    // pace the rounds too.
    const auto round = [&](const std::array<std::unique_ptr<test::udp_peer>, 2>& clients, int number) {
        for (const auto& client : clients)
            ASSERT_TRUE(ask(*client, service(), "again\n")) << "round " << number;
        const auto stray = clients[0]->receive(gap);
        ASSERT_FALSE(stray) << "the client got '" << stray->bytes << "' twice";
    };
    const auto now_in_trace = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
    };
    // A round first that is not counted: the trace may begin in the midst
    // of a wake, whose wait it then does not see.
    ASSERT_NO_FATAL_FAILURE(round(plain, -1));
    const auto plain_from = now_in_trace();
    for (int rounds = 0; rounds < plain_rounds; ++rounds)
        ASSERT_NO_FATAL_FAILURE(round(plain, rounds));
    const auto claims_from = now_in_trace();
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    while (rounds < least_rounds || std::chrono::steady_clock::now() - start < least_span)
        ASSERT_NO_FATAL_FAILURE(round(claiming, rounds++));
    // Whole seconds, rounded up, that the datagrams took.
    const auto seconds = (std::chrono::steady_clock::now() - start + 999ms) / 1s;
    tracer.detach();

    std::size_t plain_wakes = 0;
    std::size_t plain_cost = 0;  // the most calls of a wake for a plain client's datagram
    std::size_t claiming_wakes = 0;
    std::vector<std::size_t> costlier;  // the calls of each wake that cost more
    for (const server_wake& wake : wakes_in(tracer.calls())) {
        if (wake.time < plain_from)
            continue;
        if (wake.time < claims_from) {
            ++plain_wakes;
            plain_cost = std::max(plain_cost, wake.calls);
        } else {
            ++claiming_wakes;
            if (wake.calls > plain_cost)
                costlier.push_back(wake.calls);
        }
    }
    ASSERT_GE(plain_wakes, static_cast<std::size_t>(2 * plain_rounds))
        << "strace saw too few wakes for the plain clients";
    ASSERT_GE(claiming_wakes, std::size_t{2} * static_cast<std::size_t>(rounds))
        << "strace saw too few wakes for the clients on the service port's number";
    const auto in_all = [&] {
        std::ostringstream text;
        text << " of " << 2 * rounds << " datagrams in " << seconds << " s cost more than the " << plain_cost
             << " calls of a plain client's at most; they cost";
        for (const std::size_t calls : costlier)
            text << ' ' << calls;
        return text.str();
    };
    EXPECT_GE(costlier.size(), 1U) << "no datagram" << in_all() << ": the count saw no check at all";
    EXPECT_LE(costlier.size(), static_cast<std::size_t>(GetParam().checks_a_second * (seconds + 1)))
        << costlier.size() << in_all();
}

INSTANTIATE_TEST_SUITE_P(Binding, EchoServerOwnCheckTest,
                         ::testing::Values(check_case{"BindingTells", true, 2},
                                           check_case{"BindingTellsNothing", false, 1}),
                         test::case_name{});

// What the interface list shows besides IPv4 addresses: an entry for each
// link, of its own family, whose bytes where an IPv4 address would be are
// the link's index, and for a link without a hardware address (a tun
// device) an entry with no address at all.
enum class listed_link { loopback_entry, without_address };

struct interface_list_case : test::named_row {
    listed_link link;
};

class EchoServerInterfaceListTest : public EchoServerRemoteClientFixture,
                                    public ::testing::WithParamInterface<interface_list_case> {
protected:
    // Binding tells nothing, so the interface list decides which addresses
    // are the server's own, from the list that the server reads at its start.
    bool prepare_server_host(std::string& why) override
    {
        const bool ready =
            servers_->set_sysctl("net.ipv4.ip_nonlocal_bind", "1") &&
            (GetParam().link != listed_link::without_address ||
             servers_->run_ip({"tuntap", "add", "dev", "uctun" + std::to_string(getpid()), "mode", "tun"}));
        if (!ready)
            why = servers_->failure();
        return ready;
    }
};

// Entries of the interface list that are not IPv4 addresses are no
// addresses of the server's: a remote client on the service port's number,
// whose address has the bytes of the loopback link's index (1.0.0.0 on a
// little-endian host), is answered, and a link without an address is
// passed over.
TEST_P(EchoServerInterfaceListTest, EntriesThatAreNotIPv4AddressesAreNotTheServers)
{
    constexpr int loopback_index = 1;  // in every namespace
    in_addr index_bytes{};
    static_assert(sizeof index_bytes == sizeof loopback_index);
    std::memcpy(&index_bytes, &loopback_index, sizeof index_bytes);
    std::array<char, INET_ADDRSTRLEN> text{};
    ASSERT_NE(inet_ntop(AF_INET, &index_bytes, text.data(), text.size()), nullptr);
    const std::string address = GetParam().link == listed_link::loopback_entry ? text.data() : client_address;
    if (GetParam().link == listed_link::loopback_entry) {
        ASSERT_TRUE(clients_->run_ip({"address", "add", address + "/32", "dev", clients_end_}))
            << clients_->failure();
        ASSERT_TRUE(servers_->run_ip({"route", "add", address + "/32", "via", client_address}))
            << servers_->failure();
    }
    const auto client = make_client(address, service_port);
    ASSERT_TRUE(client);
    const auto answer = ask(*client, service(), "hello\n");
    ASSERT_TRUE(answer) << "a remote client on " << address << " port " << service_port
                        << " was taken for the server itself";
    EXPECT_EQ(answer->bytes, "hello");
    const auto again = ask(*client, service(), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), answer->from_port());
}

INSTANTIATE_TEST_SUITE_P(Links, EchoServerInterfaceListTest,
                         ::testing::Values(interface_list_case{"LoopbackEntry", listed_link::loopback_entry},
                                           interface_list_case{"LinkWithoutAddress",
                                                               listed_link::without_address}),
                         test::case_name{});

class EchoServerOwnAddressFixture : public EchoServerOwnHostFixture {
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

struct own_address_case : test::named_row {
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

class EchoServerOwnAddressTest : public EchoServerOwnAddressFixture,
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

    const test::processor_reading before = test::read_processor(*server);
    ASSERT_EQ(
        forge(test::ipv4(GetParam().source, first_port), test::ipv4(GetParam().destination, first_port)), 0);
    const auto stray = clients.front()->receive(1s);
    EXPECT_FALSE(stray) << "the client got '" << stray->bytes << "' from port " << stray->from_port();
    EXPECT_TRUE(test::stays_idle(*server, before, 0.1));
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
