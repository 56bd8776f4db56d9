// The real udp-echo-server as a child process on a free loopback port.
#pragma once

#include "child_process.hpp"
#include "ports.hpp"

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace test {

class echo_server_process {
public:
    // Starts the server on host (127.0.0.1 unless named, such as the
    // wildcard address 0.0.0.0) on a port that was free a moment ago.
    // Another process may take that port between the probe and the server's
    // bind, so a server that ends with a bind failure is started again on a
    // new port, a few times at most. started() tells whether one runs. path
    // names another build of the server, such as an installed one; options
    // set up its streams and limits.
    explicit echo_server_process(const std::string& path = server_path(), const spawn_options& options = {},
                                 const std::string& host = "127.0.0.1");

    [[nodiscard]] bool started() const { return process_ != nullptr; }
    // Why no server runs, when started() is false.
    [[nodiscard]] const std::string& failure() const { return failure_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] child_process& process() { return *process_; }

private:
    std::unique_ptr<child_process> process_;
    std::uint16_t port_ = 0;
    std::string failure_;
};

// The descriptors that the server keeps beside its sessions, as its manual
// gives them: standard input, output and error, the service socket, the
// wait, and two that it opens for a moment (the socket that probes an
// address by binding it, the netlink socket of the interface list). Its
// table holds as many sessions as its descriptor limit leaves beside them,
// up to its most.
inline constexpr rlim_t reserved_descriptors = 7;

// The sessions of the table that the crowds fill, whatever the server's
// most: the descriptor limit that it starts with sets the table, so that a
// crowd, and the addresses that it takes, stay this small.
inline constexpr std::size_t crowd_sessions = 64;

// Options of a server whose descriptor limit, soft and hard, leaves room for
// sessions beside the reserve: its table holds that many.
[[nodiscard]] spawn_options table_of(std::size_t sessions);

// The line that the server writes on standard error once it serves on host
// (a numeric address) and port; after it, a serving server says nothing.
[[nodiscard]] std::string service_notice(std::uint16_t port, const std::string& host = "127.0.0.1");

// Starts the server on host and a port known to be free, such as a port of
// a network namespace of the test's own (options.outer runs it in there),
// and waits until it says that it answers. Returns the serving server, else
// nothing, with why saying how it ended.
[[nodiscard]] std::unique_ptr<child_process> start_echo_server(const std::string& host, std::uint16_t port,
                                                               const spawn_options& options,
                                                               std::string& why);

}  // namespace test
