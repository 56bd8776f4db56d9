#include "remote_clients_fixture.hpp"

#include "echo_server_process.hpp"
#include "forged_datagram.hpp"
#include "proc_readings.hpp"
#include "programs.hpp"
#include "server_socket.hpp"
#include "waits.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace test::hosts {
namespace {

constexpr const char* client_hosts_network = "10.78.1.0/24";
constexpr const char* nobodys_network = "10.79.0.0/16";
// Forged newcomers that the service socket's receive buffer (208 KiB by
// default, some 270 short datagrams) holds surely, read before the next go.
constexpr std::size_t newcomer_batch = 64;

// Waits until pid has stopped, its state T (or t, under a tracer) in
// /proc: kill(SIGSTOP) returns before a process that runs on another
// processor stops, which may read an error before the test sees it, or go
// on after SIGCONT with what its wait for readiness had handed it before.
testing::AssertionResult stops(pid_t pid, std::chrono::milliseconds timeout = 2s)
{
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(timeout);
    char state = 0;
    for (;;) {
        std::ifstream stat = test::open_stat_of(pid);
        std::istringstream(test::stat_fields_from(stat)) >> state;
        if (state == 'T' || state == 't')
            return testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // A short wait for the signal to land, not a synchronisation.
        pollfd none{-1, 0, 0};
        poll(&none, 1, 1);
    }
    return testing::AssertionFailure() << "pid " << pid << " did not stop within "
                                       << test::describe_deadline(timeout) << ", its state '" << state << "'";
}

}  // namespace

std::string client_host(std::size_t i)
{
    return "10.78.1." + std::to_string(i + 1);
}

std::string nobodys_host(std::size_t i)
{
    return "10.79." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

}  // namespace test::hosts

using namespace test::hosts;
using namespace std::chrono_literals;

void EchoServerRemoteClientFixture::SetUp()
{
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    std::string why;
    if (set_up(why))
        return;
    if (test::root_setup_must_work())
        FAIL() << why;
    GTEST_SKIP() << why;
}

void EchoServerRemoteClientFixture::TearDown()
{
    if (server_)
        test::expect_still_serving(*server_);
}

bool EchoServerRemoteClientFixture::set_up(std::string& why)
{
    servers_ = std::make_unique<test::network_namespace>("server");
    clients_ = std::make_unique<test::network_namespace>("clients");
    for (const auto* host : {servers_.get(), clients_.get()}) {
        if (!host->made()) {
            why = host->failure();
            return false;
        }
    }
    if (!test::join_with_veth(
            *servers_, {std::string(server_address) + "/24", std::string(second_server_address) + "/24"},
            *clients_, {std::string(client_address) + "/24", std::string(second_client_address) + "/24"}, why,
            &server_end_, &clients_end_))
        return false;
    // Every address of the clients' network is the clients' host's own, a
    // local route there; the server's host reaches both networks through it,
    // and the clients' host, which forwards nothing, drops what comes for
    // the network that nobody holds, without a word.
    const bool routed = clients_->run_ip({"route", "add", "local", client_hosts_network, "dev", "lo"}) &&
                        servers_->run_ip({"route", "add", client_hosts_network, "via", client_address}) &&
                        servers_->run_ip({"route", "add", nobodys_network, "via", client_address});
    if (!routed) {
        why = !clients_->failure().empty() ? clients_->failure() : servers_->failure();
        return false;
    }
    if (!prepare_server_host(why))
        return false;
    test::spawn_options options = server_options();
    const std::vector<std::string> inside = servers_->exec_words();
    options.outer.insert(options.outer.begin(), inside.begin(), inside.end());
    server_ = test::start_echo_server(server_host(), service_port, options, why);
    started_ = std::chrono::steady_clock::now();
    return server_ != nullptr;
}

std::unique_ptr<test::udp_peer> EchoServerRemoteClientFixture::make_client(const std::string& address,
                                                                           std::uint16_t port)
{
    std::unique_ptr<test::udp_peer> client;
    in_clients([&] { client = std::make_unique<test::udp_peer>(address.c_str(), 0, port); });
    return client;
}

std::unique_ptr<test::udp_peer> EchoServerRemoteClientFixture::make_local_client(const std::string& address,
                                                                                 std::uint16_t port)
{
    std::unique_ptr<test::udp_peer> client;
    in_server_host([&] { client = std::make_unique<test::udp_peer>(address.c_str(), 0, port); });
    return client;
}

std::unique_ptr<test::udp_peer> EchoServerRemoteClientFixture::open_client(std::uint16_t& session)
{
    return open_client(client_address, session);
}

std::unique_ptr<test::udp_peer> EchoServerRemoteClientFixture::open_client(const std::string& address,
                                                                           std::uint16_t& session)
{
    auto client = make_client(address);
    if (!client)
        return nullptr;
    const auto opened = test::ask(*client, service(), "open\n");
    if (!opened)
        return nullptr;
    EXPECT_EQ(opened->from.sin_addr.s_addr, service().sin_addr.s_addr);
    session = opened->from_port();
    return client;
}

std::unique_ptr<test::udp_peer>
EchoServerRemoteClientFixture::open_client_on_second_address(std::uint16_t& session)
{
    auto client = make_client(client_address);
    if (!client)
        return nullptr;
    const sockaddr_in second = test::ipv4(second_server_address, service_port);
    const auto opened = test::ask(*client, second, "open\n");
    if (!opened)
        return nullptr;
    if (opened->from.sin_addr.s_addr != second.sin_addr.s_addr) {
        ADD_FAILURE() << "the client that asked the second address was answered from another";
        return nullptr;
    }
    session = opened->from_port();
    return client;
}

void EchoServerRemoteClientFixture::remove_second_server_address()
{
    ASSERT_TRUE(
        servers_->run_ip({"address", "del", std::string(second_server_address) + "/24", "dev", server_end_}))
        << servers_->failure();
}

std::unique_ptr<test::udp_peer> EchoServerRemoteClientFixture::establish_client(const std::string& address,
                                                                                std::uint16_t& session)
{
    auto client = open_client(address, session);
    if (!client || !still_answered(*client, session, "established\n"))
        return nullptr;
    return client;
}

testing::AssertionResult EchoServerRemoteClientFixture::still_answered(test::udp_peer& client,
                                                                       std::uint16_t session,
                                                                       std::string_view text)
{
    const std::string own = "still " + std::to_string(++probes_) + "\n";
    const std::string_view sent = text.empty() ? std::string_view(own) : text;
    client.send_to(server_port(session), sent);
    std::optional<test::datagram> answer;
    if (!test::receive_within(client, 2s, answer))
        return testing::AssertionFailure()
               << "expected an answer from session port " << session << " to the client on port "
               << client.port() << ", got nothing within " << test::describe_deadline(2s);
    if (answer->from_port() != session)
        return testing::AssertionFailure()
               << "the client on port " << client.port() << " was answered from port " << answer->from_port()
               << ", not its session port " << session;
    const std::string_view line = sent.ends_with('\n') ? sent.substr(0, sent.size() - 1) : sent;
    if (answer->bytes != line)
        return testing::AssertionFailure() << "the client on port " << client.port() << " got '"
                                           << answer->bytes << "' for '" << line << "'";
    return testing::AssertionSuccess();
}

void EchoServerRemoteClientFixture::expect_unharmed(test::udp_peer& client, std::uint16_t session,
                                                    const std::string& newcomer)
{
    EXPECT_TRUE(still_answered(client, session)) << "the established client lost its session";
    std::uint16_t newcomer_session = 0;
    EXPECT_TRUE(establish_client(newcomer, newcomer_session))
        << "an ordinary client on " << newcomer << " was not answered after the third party";
    EXPECT_TRUE(still_answered(client, session)) << "the established client gave way to the newcomer";
}

void EchoServerRemoteClientFixture::forge(const sockaddr_in& source, const sockaddr_in& destination,
                                          std::string_view text)
{
    int sent = -1;
    in_clients([&] { sent = test::send_spoofed_datagram(source, destination, text); });
    EXPECT_EQ(sent, 0) << std::strerror(sent);
}

testing::AssertionResult EchoServerRemoteClientFixture::service_drained()
{
    const test::server_socket service_socket(server_->pid(), service_port);
    return service_socket.drained(5s);
}

testing::AssertionResult EchoServerRemoteClientFixture::service_datagram_arrives()
{
    const test::server_socket service_socket(server_->pid(), service_port);
    return service_socket.datagram_arrives();
}

void EchoServerRemoteClientFixture::in_clients(const std::function<void()>& action)
{
    EXPECT_TRUE(clients_->run_inside(action)) << clients_->failure();
}

void EchoServerRemoteClientFixture::in_server_host(const std::function<void()>& action)
{
    EXPECT_TRUE(servers_->run_inside(action)) << servers_->failure();
}

testing::AssertionResult
EchoServerRemoteClientFixture::while_stopped(const std::function<testing::AssertionResult()>& action)
{
    if (kill(server_->pid(), SIGSTOP) != 0)
        return testing::AssertionFailure() << "cannot stop the server: " << std::strerror(errno);
    testing::AssertionResult result = stops(server_->pid());
    if (result)
        result = action();
    if (kill(server_->pid(), SIGCONT) != 0)
        return testing::AssertionFailure() << "cannot resume the server: " << std::strerror(errno);
    return result;
}

testing::AssertionResult
EchoServerRemoteClientFixture::forge_error(const test::udp_peer& client, std::uint16_t session,
                                           std::uint8_t code,
                                           const std::function<testing::AssertionResult()>& then)
{
    return forge_errors(client, session, {server_port(session)}, code, then);
}

testing::AssertionResult
EchoServerRemoteClientFixture::forge_error_sweep(const test::udp_peer& client, std::uint16_t session,
                                                 std::uint16_t first, std::uint16_t last, std::uint8_t code)
{
    std::vector<sockaddr_in> senders;
    for (unsigned port = first; port <= last; ++port)
        senders.push_back(server_port(static_cast<std::uint16_t>(port)));
    return forge_errors(client, session, senders, code, {});
}

testing::AssertionResult
EchoServerRemoteClientFixture::forge_errors(const test::udp_peer& client, std::uint16_t session,
                                            const std::vector<sockaddr_in>& senders, std::uint8_t code,
                                            const std::function<testing::AssertionResult()>& then)
{
    const test::server_socket socket(server_->pid(), session);
    if (!socket.found())
        return testing::AssertionFailure() << socket.failure();
    const testing::AssertionResult ready = while_stopped([&] {
        int sent = -1;
        in_clients([&] { sent = test::send_forged_unreachables(senders, client.address(), code); });
        if (sent != 0)
            return testing::AssertionFailure() << "the forged error did not go out: " << std::strerror(sent);
        testing::AssertionResult arrived = socket.error_arrives();
        if (arrived && then)
            return then();
        return arrived;
    });
    if (!ready)
        return ready;
    return socket.drained();
}

void EchoServerRemoteClientFixture::forge_newcomers(std::size_t count, std::size_t first)
{
    for (std::size_t done = 0; done < count;) {
        std::vector<sockaddr_in> sources;
        for (; done < count && sources.size() < newcomer_batch; ++done)
            sources.push_back(test::ipv4(nobodys_host(first + done).c_str(), newcomer_port));
        int sent = -1;
        in_clients([&] { sent = test::send_spoofed_datagrams(sources, service(), "forged\n"); });
        ASSERT_EQ(sent, 0) << std::strerror(sent);
        ASSERT_TRUE(service_drained()) << "after newcomer " << first + done - 1;
    }
}

std::unique_ptr<test::udp_peer>
EchoServerRemoteClientFixture::establish_client_in_full_table(std::size_t sessions, std::uint16_t& session)
{
    auto client = establish_client(client_address, session);
    if (!client)
        return nullptr;
    forge_newcomers(sessions - 1);
    if (HasFatalFailure())
        return nullptr;
    if (!test::sessions_become(*server_, sessions)) {
        ADD_FAILURE() << "the forged newcomers did not fill the table";
        return nullptr;
    }
    return client;
}

std::vector<std::uint16_t> EchoServerRemoteClientFixture::establish_forged_newcomers()
{
    std::vector<std::uint16_t> ports;
    for (const test::udp_socket_entry& socket : test::udp_sockets_of(server_->pid())) {
        if (socket.peer_port != newcomer_port)
            continue;
        sockaddr_in forged = test::loopback(newcomer_port);
        forged.sin_addr.s_addr = socket.peer_address;
        // A line of its own: the newcomer's own line again is an echo of
        // the session's answer, which establishes nothing.
        forge(forged, server_port(socket.port), "swept\n");
        ports.push_back(socket.port);
    }
    for (const std::uint16_t port : ports) {
        const test::server_socket forged_socket(server_->pid(), port);
        EXPECT_TRUE(forged_socket.drained())
            << "the datagram forged to session port " << port << " was not read";
    }
    return ports;
}

bool EchoServerRemoteClientFixture::holds_session_of(const sockaddr_in& client) const
{
    const std::vector<test::udp_socket_entry> sockets = test::udp_sockets_of(server_->pid());
    return std::any_of(sockets.begin(), sockets.end(), [&](const test::udp_socket_entry& socket) {
        return socket.peer_address == client.sin_addr.s_addr && socket.peer_port == ntohs(client.sin_port);
    });
}

void EchoServerOwnHostFixture::SetUp()
{
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    if (const std::string why =
            test::emulation_skip(test::server_path(), test::emulation_gap::process_readings);
        !why.empty())
        GTEST_SKIP() << why;
    host_ = std::make_unique<test::network_namespace>("own-host");
    if (host_->made())
        return;
    if (test::root_setup_must_work())
        FAIL() << host_->failure();
    GTEST_SKIP() << host_->failure();
}

std::unique_ptr<test::child_process> EchoServerOwnHostFixture::start_server(const char* host,
                                                                            std::uint16_t port,
                                                                            rlim_t descriptors, int inherited)
{
    test::spawn_options options;
    options.outer = host_->exec_words();
    if (descriptors != 0)
        options.limit = test::resource_limit{RLIMIT_NOFILE, descriptors};
    options.extra_open_descriptors = inherited;
    std::string why;
    auto server = test::start_echo_server(host, port, options, why);
    EXPECT_TRUE(server) << why;
    return server;
}

std::unique_ptr<test::udp_peer> EchoServerOwnHostFixture::make_client(const char* address)
{
    std::unique_ptr<test::udp_peer> client;
    EXPECT_TRUE(host_->run_inside([&] { client = std::make_unique<test::udp_peer>(address); }))
        << host_->failure();
    return client;
}

int EchoServerOwnHostFixture::forge(const sockaddr_in& source, const sockaddr_in& destination)
{
    int sent = -1;
    if (!host_->run_inside([&] { sent = test::send_forged_datagram(source, destination, "forged\n"); }))
        return EPERM;
    return sent;
}
