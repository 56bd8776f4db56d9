#include "echo_server_process.hpp"

#include "udp_peer.hpp"
#include "waits.hpp"

#include <sys/resource.h>

namespace test {
namespace {

constexpr int start_attempts = 8;
constexpr auto bind_deadline = 5s;
constexpr auto exit_check = 10ms;

}  // namespace

spawn_options table_of(std::size_t sessions)
{
    spawn_options options;
    options.limit = resource_limit{RLIMIT_NOFILE, static_cast<rlim_t>(sessions) + reserved_descriptors};
    return options;
}

std::string service_notice(std::uint16_t port, const std::string& host)
{
    return "udp-echo-server: answering on " + host + " port " + std::to_string(port) + "\n";
}

std::unique_ptr<child_process> start_echo_server(const std::string& host, std::uint16_t port,
                                                 const spawn_options& options, std::string& why)
{
    auto server = std::make_unique<child_process>(
        server_path(), std::vector<std::string>{host, std::to_string(port)}, options);
    if (server->wait_error_contains(service_notice(port, host), bind_deadline) && server->running())
        return server;
    const std::optional<exit_status> ended = server->wait_exit(exit_check);
    why = "udp-echo-server on " + host + " port " + std::to_string(port) + ": " +
          (ended ? ended->describe() + ", stderr '" + server->error() + "'"
                 : "did not bind within " + describe_deadline(bind_deadline));
    return nullptr;
}

echo_server_process::echo_server_process(const std::string& path, const spawn_options& options,
                                         const std::string& host)
{
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        const std::uint16_t candidate = find_free_port();
        if (candidate == 0) {
            failure_ = "no free port to probe";
            return;
        }
        auto child = std::make_unique<child_process>(
            path, std::vector<std::string>{host, std::to_string(candidate)}, options);
        // The server says where it answers once it holds the port; one that
        // lost the race to another socket ends at once.
        const bool serving = child->wait_error_contains(service_notice(candidate, host), bind_deadline);
        if (serving && child->running()) {
            process_ = std::move(child);
            port_ = candidate;
            return;
        }
        const std::optional<exit_status> ended = child->wait_exit(exit_check);
        failure_ = "udp-echo-server on port " + std::to_string(candidate) + ": " +
                   (ended ? ended->describe() + ", stderr '" + child->error() + "'"
                          : "did not bind within " + describe_deadline(bind_deadline));
        if (!ended || child->error().find("cannot bind") == std::string::npos)
            return;
    }
}

}  // namespace test
