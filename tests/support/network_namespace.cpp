#include "network_namespace.hpp"

#include "child_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace test {
namespace {

std::atomic<int> made_count{0};

// Runs program (ip or tc) with words (child_process finds an outer command
// on PATH); returns whether it ended with status 0, else puts what it said in
// why.
bool run_command(const std::string& program, const std::vector<std::string>& words, std::string& why)
{
    spawn_options options;
    options.input = stream_setup::dev_null;
    options.outer = {program};
    child_process command(words.front(), std::vector<std::string>(words.begin() + 1, words.end()), options);
    const auto status = command.wait_exit(10s);
    if (status && status->exited && status->code == 0)
        return true;
    why = program;
    for (const std::string& word : words)
        why += " " + word;
    why += ": " + (status ? status->describe() : "did not end") + ", stderr '" + command.error() + "'";
    return false;
}

// A name of at most 15 bytes, as device names must be: stem, pid, count.
std::string short_name(std::string_view stem, int count)
{
    return std::string(stem) + std::to_string(getpid()) + "x" + std::to_string(count);
}

}  // namespace

network_namespace::network_namespace(const std::string& role)
    : name_("udp-client-" + role + "-" + std::to_string(getpid()) + "-" + std::to_string(++made_count))
{
    if (geteuid() != 0) {
        failure_ = "network namespaces need root";
        return;
    }
    if (!run_command("ip", {"netns", "add", name_}, failure_))
        return;
    made_ = true;
    if (!run_ip({"link", "set", "lo", "up"}))
        made_ = false;
}

network_namespace::~network_namespace()
{
    // Deleting the namespace deletes the devices inside it, veth ends too.
    if (geteuid() == 0) {
        std::string ignored;
        run_command("ip", {"netns", "delete", name_}, ignored);
    }
}

bool network_namespace::run_ip(const std::vector<std::string>& words)
{
    std::vector<std::string> all{"-n", name_};
    all.insert(all.end(), words.begin(), words.end());
    return run_command("ip", all, failure_);
}

bool network_namespace::run_tc(const std::vector<std::string>& words)
{
    std::vector<std::string> all{"-n", name_};
    all.insert(all.end(), words.begin(), words.end());
    return run_command("tc", all, failure_);
}

bool network_namespace::set_sysctl(const std::string& name, const std::string& value)
{
    return run_command("ip", {"netns", "exec", name_, "sysctl", "-qw", name + "=" + value}, failure_);
}

bool network_namespace::run_inside(const std::function<void()>& action)
{
    const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = own >= 0 && other >= 0 && setns(other, CLONE_NEWNET) == 0;
    if (!entered)
        failure_ = "cannot enter network namespace " + name_ + ": " + std::strerror(errno);
    if (other >= 0)
        close(other);
    if (!entered) {
        if (own >= 0)
            close(own);
        return false;
    }
    // The thread must come back, or the rest of the test runs in there.
    struct return_home {
        int fd;
        explicit return_home(int own_fd) : fd(own_fd) {}
        return_home(const return_home&) = delete;
        return_home& operator=(const return_home&) = delete;
        ~return_home()
        {
            if (setns(fd, CLONE_NEWNET) != 0)
                std::abort();
            close(fd);
        }
    } home(own);
    action();
    return true;
}

bool join_with_veth(network_namespace& a, const std::vector<std::string>& a_addresses, network_namespace& b,
                    const std::vector<std::string>& b_addresses, std::string& why, std::string* a_end_name,
                    std::string* b_end_name)
{
    static std::atomic<int> pairs{0};
    const int count = ++pairs;
    const std::string a_end = short_name("uca", count);
    const std::string b_end = short_name("ucb", count);
    // Both ends are made inside the namespaces: the host's own namespace
    // never holds one, even for a moment.
    bool joined = a.run_ip({"link", "add", a_end, "type", "veth", "peer", "name", b_end, "netns", b.name()});
    for (const std::string& address : a_addresses)
        joined = joined && a.run_ip({"address", "add", address, "dev", a_end});
    for (const std::string& address : b_addresses)
        joined = joined && b.run_ip({"address", "add", address, "dev", b_end});
    joined = joined && a.run_ip({"link", "set", a_end, "up"}) && b.run_ip({"link", "set", b_end, "up"});
    if (!joined)
        why = !a.failure().empty() ? a.failure() : b.failure();
    if (a_end_name != nullptr)
        *a_end_name = a_end;
    if (b_end_name != nullptr)
        *b_end_name = b_end;
    return joined;
}

bool root_setup_must_work()
{
    const char* const ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace test
