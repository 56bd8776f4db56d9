#include "echo_servers.hpp"

#include "echo_driver.hpp"
#include "measurements.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace bench {
namespace {

constexpr int bind_deadline_ms = 10'000;  // python3 takes the longest to start

// Runs argv (argv[0] looked up in PATH) with its output to the harness's
// standard error and waits for it; returns its exit status, or -1 when it
// could not run or did not exit.
int run_command(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes text to the file at path; returns whether all of it went.
bool write_file(const char* path, std::string_view text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

std::string proc_path(pid_t pid, const char* entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Whether a UDP socket of pid's network namespace is bound to port, as
// /proc/PID/net/udp lists them: "sl local_address:port ...", in hex.
bool port_bound(pid_t pid, std::uint16_t port)
{
    std::FILE* table = std::fopen(proc_path(pid, "net/udp").c_str(), "r");
    if (table == nullptr)
        return false;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof line, table) != nullptr) {
        const char* local = std::strchr(line, ':');  // after the slot number
        local = local != nullptr ? std::strchr(local + 1, ':') : nullptr;
        found = local != nullptr && std::strncmp(local, wanted, std::strlen(wanted)) == 0;
    }
    std::fclose(table);
    return found;
}

// Waits until pid has bound port or has ended, at most timeout_ms; returns
// an empty string once bound, else why not.
std::string await_bound(pid_t pid, std::uint16_t port, int timeout_ms)
{
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (ended < 0)
        return "cannot watch it (pidfd_open: " + std::string(std::strerror(errno)) + ")";
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string why = "its port was not bound within " + std::to_string(timeout_ms) + " ms";
    // Between looks at the table, the wait is on the server's end, so that
    // a server that fails at once is reported at once.
    for (auto now = clock_type::now(); now < deadline; now = clock_type::now()) {
        if (port_bound(pid, port)) {
            why.clear();
            break;
        }
        pollfd wait{ended, POLLIN, 0};
        if (poll(&wait, 1, 2) > 0) {
            why = "it ended before it bound its port (see the log)";
            break;
        }
    }
    close(ended);
    return why;
}

// /proc/PID/stat's fields after the command name, which may hold spaces.
std::vector<std::string_view> stat_fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string_view::npos)
        return fields;
    text.remove_prefix(name_end + 1);
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(" \n");
        if (start == std::string_view::npos)
            break;
        const std::size_t end = text.find_first_of(" \n", start);
        fields.push_back(text.substr(start, end - start));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    return fields;
}

// utime + stime + cutime + cstime of pid in nanoseconds.
std::optional<std::uint64_t> read_stat_cpu_ns(pid_t pid)
{
    std::FILE* file = std::fopen(proc_path(pid, "stat").c_str(), "r");
    if (file == nullptr)
        return std::nullopt;
    char text[1024] = {};
    const bool got = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    const std::vector<std::string_view> fields = stat_fields(text);
    // Fields 14 to 17 of proc(5); the first after the name is field 3.
    constexpr std::size_t utime_at = 14 - 3;
    if (!got || fields.size() < utime_at + 4)
        return std::nullopt;
    std::uint64_t ticks = 0;
    for (std::size_t i = utime_at; i < utime_at + 4; ++i) {
        std::uint64_t value = 0;
        std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), value);
        ticks += value;
    }
    return ticks * 1'000'000'000 / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
}

std::string read_link(const std::string& path)
{
    char target[128] = {};
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

std::string add_namespace(const std::string& name)
{
    if (run_command({"ip", "netns", "add", name}) != 0)
        return "ip netns add " + name + " failed";
    if (run_command({"ip", "-n", name, "link", "set", "lo", "up"}) != 0)
        return "ip -n " + name + " link set lo up failed";
    const namespace_visit inside(name);
    const std::string range = std::to_string(ephemeral_first) + " " + std::to_string(ephemeral_last);
    if (!inside.entered() || !write_file("/proc/sys/net/ipv4/ip_local_port_range", range))
        return "cannot set net.ipv4.ip_local_port_range in " + name;
    return {};
}

bool delete_namespace(const std::string& name)
{
    return run_command({"ip", "netns", "delete", name}) == 0;
}

namespace_visit::namespace_visit(const std::string& name)
    : home_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC))
{
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        close(target);
}

namespace_visit::~namespace_visit()
{
    if (entered_)
        setns(home_, CLONE_NEWNET);
    if (home_ >= 0)
        close(home_);
}

std::string start_server(child& process, const echo_program& server, int log, bool count_syscalls)
{
    const start_options how{.capture_output = false,
                            .count_syscalls = count_syscalls,
                            .count_cpu_time = true,
                            .own_pid_namespace = true,
                            .error_output = log};
    if (!start_child(process, fill_port(server.args, service_port), how))
        return "could not start";
    return await_bound(process.pid, service_port, bind_deadline_ms);
}

std::optional<std::uint64_t> server_cpu_ns(const child& process)
{
    if (process.timing)
        return process.cpu_time.read_count();
    return read_stat_cpu_ns(process.pid);
}

tree_memory read_tree_memory(pid_t server)
{
    tree_memory memory;
    const std::string own_namespace = read_link(proc_path(server, "ns/pid"));
    DIR* folder = opendir("/proc");
    if (folder == nullptr || own_namespace.empty()) {
        if (folder != nullptr)
            closedir(folder);
        return memory;
    }
    while (const dirent* entry = readdir(folder)) {
        pid_t pid = 0;
        const std::string_view name = entry->d_name;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc{} || end != name.data() + name.size())
            continue;
        if (read_link(proc_path(pid, "ns/pid")) != own_namespace)
            continue;
        memory.pss_kib += read_proc_kib(pid, "smaps_rollup", "Pss:");
        ++memory.processes;
    }
    closedir(folder);
    return memory;
}

}  // namespace bench
