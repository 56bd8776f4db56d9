// The echo server on a real network, as the server's suites that need one
// share it: two network namespaces of the test's own, the server's host and
// its clients' host, joined by a veth pair; or one, a host of the test's own
// where servers and clients meet on its loopback. The clients' host holds a
// network of addresses (each of them a host of its own for the server), and
// the server's host routes a second network there that nobody holds, so
// that datagrams forged from it draw answers that go nowhere, as those of
// a forger who never sees them.
#pragma once

#include "child_process.hpp"
#include "echo_server_fixture.hpp"
#include "network_namespace.hpp"
#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test::hosts {

// The namespaces are the test's own, so their addresses reach nobody else
// and the service port is free in there.
inline constexpr const char* server_address = "10.78.0.1";
inline constexpr const char* second_server_address = "10.78.0.4";
inline constexpr const char* client_address = "10.78.0.2";
inline constexpr const char* second_client_address = "10.78.0.3";
inline constexpr std::uint16_t service_port = 6000;
// The port that newcomers forged from the network that nobody holds claim.
inline constexpr std::uint16_t newcomer_port = 40000;

// Address i (from 0, below 254) of the clients' network of hosts, 10.78.1.0/24.
[[nodiscard]] std::string client_host(std::size_t i);
// Address i (from 0, below 65,000) of the network that nobody holds, 10.79.0.0/16.
[[nodiscard]] std::string nobodys_host(std::size_t i);

}  // namespace test::hosts

class EchoServerRemoteClientFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The server's options beyond running in its namespace: a descriptor
    // limit, say.
    [[nodiscard]] virtual test::spawn_options server_options() const { return {}; }
    // The address that the server serves on: the wildcard address, or one
    // of its host's (server_address, say).
    [[nodiscard]] virtual std::string server_host() const { return "0.0.0.0"; }
    // Sets up the server's host further before the server starts, such as a
    // kernel variable or a device that the server finds at its start;
    // returns whether it could, else why says why not.
    virtual bool prepare_server_host(std::string& /*why*/) { return true; }

    // A socket in the clients' namespace on address and port (0: one that
    // the system picks); empty, with the test failed, when it cannot be made.
    std::unique_ptr<test::udp_peer> make_client(const std::string& address, std::uint16_t port = 0);
    // The same in the server's namespace, as a client on the server's own
    // host. A port that the system picks there may be a session's port on
    // another of the host's addresses, which marks the client as the server
    // itself; a port below the system's ephemeral range is none.
    std::unique_ptr<test::udp_peer> make_local_client(const std::string& address, std::uint16_t port);

    static sockaddr_in service()
    {
        return test::ipv4(test::hosts::server_address, test::hosts::service_port);
    }
    // The server's address on port, such as a session's.
    static sockaddr_in server_port(std::uint16_t port)
    {
        return test::ipv4(test::hosts::server_address, port);
    }

    // A client in the clients' namespace whose session is open, answered
    // from the server's address; session is the port it answers from.
    std::unique_ptr<test::udp_peer> open_client(std::uint16_t& session);
    // The same for a client on address.
    std::unique_ptr<test::udp_peer> open_client(const std::string& address, std::uint16_t& session);
    // A client on client_address whose session is open on the server's
    // second address, second_server_address, answered from there; session
    // is its port. Empty, with the test failed, when it is not.
    std::unique_ptr<test::udp_peer> open_client_on_second_address(std::uint16_t& session);
    // Takes second_server_address off the server's host, as an address
    // that goes away does; fails the test when it cannot.
    void remove_second_server_address();
    // A client on address whose session is open and established: it has
    // asked the service and then its session port. session is that port;
    // empty, with the test failed, when either was not answered.
    std::unique_ptr<test::udp_peer> establish_client(const std::string& address, std::uint16_t& session);
    // Sends text from client to its session port and expects the
    // answer from there: the client's session is still its own. With no
    // text, a line of its own each time ("still 1", "still 2", ...): the
    // server takes a line that repeats a recent answer for an echo, which
    // would prove nothing.
    [[nodiscard]] testing::AssertionResult still_answered(test::udp_peer& client, std::uint16_t session,
                                                          std::string_view text = {});
    // The end of a case in which a third party tried to harm client: it is
    // answered from its own session port, and an ordinary client that comes
    // after, on newcomer, is answered and establishes a session of its own.
    void expect_unharmed(test::udp_peer& client, std::uint16_t session,
                         const std::string& newcomer = test::hosts::second_client_address);

    // Sends a datagram forged from source (any address) to destination from
    // the clients' host, as a forger there would; fails the test when it
    // cannot.
    void forge(const sockaddr_in& source, const sockaddr_in& destination, std::string_view text = "forged\n");
    // Waits until the server has read every datagram that came to the service.
    [[nodiscard]] testing::AssertionResult service_drained();
    // Waits until a datagram waits on the service socket, unread: one that
    // comes while the server is stopped, say.
    [[nodiscard]] testing::AssertionResult service_datagram_arrives();

    // Stops the server, runs action while it is stopped, and lets it go on:
    // what comes meanwhile waits for it, and comes all at once. Returns what
    // action returned, or why the server could not be stopped or resumed.
    [[nodiscard]] testing::AssertionResult
    while_stopped(const std::function<testing::AssertionResult()>& action);
    // Forges, from the client's host, an ICMP destination unreachable of
    // code about the answer from session to client while the server is
    // stopped, so that the error waits on the session socket; then runs
    // then, when given, still while the server is stopped (a datagram that
    // the server is to find beside the error, say), and lets the server go
    // on until it has taken the error.
    [[nodiscard]] testing::AssertionResult
    forge_error(const test::udp_peer& client, std::uint16_t session, std::uint8_t code,
                const std::function<testing::AssertionResult()>& then = {});
    // The same about the answers from every port of the server's from first
    // to last, as a forger sends them who sweeps the ports for the one of
    // the client's session, which is among them.
    [[nodiscard]] testing::AssertionResult forge_error_sweep(const test::udp_peer& client,
                                                             std::uint16_t session, std::uint16_t first,
                                                             std::uint16_t last, std::uint8_t code);
    // Sends count newcomers forged from addresses of their own,
    // nobodys_host(first) on, on newcomer_port: they never hear the answers.
    // They go in batches that the service socket's receive buffer holds,
    // each read by the server before the next, so that none is lost; fails
    // the test when a batch is not read.
    void forge_newcomers(std::size_t count, std::size_t first = 0);
    // Establishes a client on client_address, then fills the rest of a table
    // of sessions with forged newcomers; empty, with the test failed, when
    // either does not happen.
    std::unique_ptr<test::udp_peer> establish_client_in_full_table(std::size_t sessions,
                                                                   std::uint16_t& session);
    // Establishes the session of every newcomer forged on newcomer_port
    // with a datagram forged from it to the session's own port, as a
    // forger's sweep of the ports does (the server's host drops the rest of
    // the sweep), the ports read from /proc. Returns those ports, once the
    // server has read each datagram; fails the test when it does not.
    std::vector<std::uint16_t> establish_forged_newcomers();
    // Whether the server holds a session of client: a socket connected to
    // it. Unlike a port, which the system may hand out again at once, it
    // tells that a session has gone.
    [[nodiscard]] bool holds_session_of(const sockaddr_in& client) const;

    // Runs action inside the clients' or the server's namespace; fails the
    // test when the thread cannot enter.
    void in_clients(const std::function<void()>& action);
    void in_server_host(const std::function<void()>& action);

    std::unique_ptr<test::network_namespace> servers_;
    std::unique_ptr<test::network_namespace> clients_;
    std::unique_ptr<test::child_process> server_;  // ends before the namespaces go
    std::chrono::steady_clock::time_point started_;
    std::string server_end_;   // the server's end of the veth pair
    std::string clients_end_;  // the clients' end

private:
    // Forges the errors about the answers from each of senders to client
    // while the server is stopped, as forge_error says; the error about
    // session's answers, among them, is the one that it waits for.
    [[nodiscard]] testing::AssertionResult
    forge_errors(const test::udp_peer& client, std::uint16_t session, const std::vector<sockaddr_in>& senders,
                 std::uint8_t code, const std::function<testing::AssertionResult()>& then);

    std::size_t probes_ = 0;  // of still_answered, each with a line of its own
    // Makes both namespaces and starts the server on server_host() in its
    // own; returns whether it serves, else why says what failed.
    bool set_up(std::string& why);
};

// The same with the table that the crowds of the suites fill
// (echo_server_process.hpp), so that a crowd, and the addresses that it
// takes, stay small.
class EchoServerCrowdTableFixture : public EchoServerRemoteClientFixture {
protected:
    [[nodiscard]] test::spawn_options server_options() const override
    {
        return test::table_of(test::crowd_sessions);
    }
};

// One network namespace of the test's own, a host whose loopback holds
// servers and clients alike, so that its ports are free and datagrams
// forged there reach nobody else.
class EchoServerOwnHostFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // A server inside the namespace on host and port, with at most
    // descriptors open when not 0, inherited ones among them; empty, with
    // the test failed, when it does not serve.
    std::unique_ptr<test::child_process> start_server(const char* host, std::uint16_t port,
                                                      rlim_t descriptors = 0, int inherited = 0);
    // A socket inside the namespace on address; empty, with the test
    // failed, when it cannot be made.
    std::unique_ptr<test::udp_peer> make_client(const char* address = "127.0.0.1");
    // Sends a datagram from source to destination through a raw socket
    // inside the namespace; returns 0 or the errno of the failure.
    [[nodiscard]] int forge(const sockaddr_in& source, const sockaddr_in& destination);

    std::unique_ptr<test::network_namespace> host_;
};
