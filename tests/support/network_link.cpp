#include "network_link.hpp"

#include "child_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string_view>
#include <thread>

namespace test {
namespace {

using namespace std::chrono_literals;

// The program's path, found on PATH as a shell would; the name itself when
// it is nowhere there, so that the failed exec names it.
std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::string candidate = folder;
        candidate += '/';
        candidate += name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

// Runs a command of the set-up; throws link_error with its words and its
// error output unless it ends with status 0.
void run(const std::string& program, const std::vector<std::string>& arguments)
{
    std::string words = program;
    for (const std::string& argument : arguments)
        words += " " + argument;
    child_process command(find_program(program), arguments, {.input = stream_setup::dev_null});
    const std::optional<exit_status> status = command.wait_exit(10s);
    if (!status)
        throw link_error("'" + words + "' did not end within 10 s");
    if (!status->exited || status->code != 0)
        throw link_error("'" + words + "' failed (" + status->describe() + "): " + command.error());
}

// A name part unique to this process and this link.
std::string unique_suffix()
{
    static std::atomic<int> count{0};
    return std::to_string(getpid()) + "-" + std::to_string(count++);
}

}  // namespace

network_link::network_link()
{
    const std::string suffix = unique_suffix();
    // Device names have at most 15 characters; a pid has at most 7 digits.
    client_end_ = "uc" + suffix;
    server_end_ = "us" + suffix;
    const std::string client_space = "udp-client-test-c" + suffix;
    const std::string server_space = "udp-client-test-s" + suffix;
    try {
        run("ip", {"netns", "add", client_space});
        client_namespace_ = client_space;
        run("ip", {"netns", "add", server_space});
        server_namespace_ = server_space;
        // Made inside the namespaces, the ends are never in this one.
        run("ip", {"-n", client_space, "link", "add", client_end_, "type", "veth", "peer", "name",
                   server_end_, "netns", server_space});
        run("ip",
            {"-n", client_space, "address", "add", std::string(client_address) + "/24", "dev", client_end_});
        run("ip",
            {"-n", server_space, "address", "add", std::string(server_address) + "/24", "dev", server_end_});
        run("ip", {"-n", client_space, "link", "set", client_end_, "up"});
        run("ip", {"-n", server_space, "link", "set", server_end_, "up"});
    } catch (...) {
        remove_namespaces();
        throw;
    }
}

network_link::~network_link()
{
    remove_namespaces();
}

void network_link::remove_namespaces() noexcept
{
    // Removing a namespace removes the devices in it, and the pair goes with
    // either end.
    for (std::string* space : {&client_namespace_, &server_namespace_}) {
        if (space->empty())
            continue;
        try {
            run("ip", {"netns", "delete", *space});
        } catch (const std::exception&) {
            // Nothing more can be done; the name is unique to this process.
        }
        space->clear();
    }
}

void network_link::shape_client_side(const std::vector<std::string>& discipline) const
{
    std::vector<std::string> arguments{"-n", client_namespace_, "qdisc", "add", "dev", client_end_, "root"};
    arguments.insert(arguments.end(), discipline.begin(), discipline.end());
    run("tc", arguments);
}

void network_link::in_server_namespace(const std::function<void()>& make) const
{
    std::exception_ptr failure;
    std::thread entered([&] {
        try {
            const std::string path = "/run/netns/" + server_namespace_;
            const int space = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (space < 0)
                throw link_error("open " + path + ": " + std::strerror(errno));
            const int joined = setns(space, CLONE_NEWNET);
            const int saved = errno;
            close(space);
            if (joined != 0)
                throw link_error("setns " + path + ": " + std::strerror(saved));
            make();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    entered.join();
    if (failure)
        std::rethrow_exception(failure);
}

bool network_setup_required()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true" && geteuid() == 0;
}

}  // namespace test
