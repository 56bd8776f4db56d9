#include "perf_counter.hpp"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {
namespace {

constexpr const char* tracefs_folder = "/sys/kernel/tracing";

// The environment variable that gives the tracepoint's id where tracefs is
// not mounted here (bench/run reads it in a mount namespace of its own); the
// id is the kernel's, the same whichever way it was read.
constexpr const char* tracepoint_id_variable = "BENCH_SYS_ENTER_ID";

// The tracepoint's id, from the environment or from whichever place tracefs
// is mounted; -1 if none.
long read_tracepoint_id()
{
    if (const char* given = std::getenv(tracepoint_id_variable)) {
        char* end = nullptr;
        const long id = std::strtol(given, &end, 10);
        if (end != given && *end == '\0' && id >= 0)
            return id;
    }
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        if (std::FILE* file = std::fopen(path, "r")) {
            char text[32] = {};
            const bool got = std::fgets(text, sizeof text, file) != nullptr;
            std::fclose(file);
            char* end = nullptr;
            const long id = std::strtol(text, &end, 10);
            if (got && end != text)
                return id;
        }
    }
    return -1;
}

// Opens a counter of the event (type, config) on pid, counting once it
// execs, in it and in the processes that it starts.
int open_counter(std::uint32_t type, std::uint64_t config, pid_t pid)
{
    perf_event_attr attr{};
    attr.type = type;
    attr.size = sizeof attr;
    attr.config = config;
    attr.disabled = 1;
    attr.enable_on_exec = 1;  // the harness's own fork and exec stay out
    attr.inherit = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// kernel.perf_event_paranoid as its file gives it, or "unknown".
std::string perf_event_paranoia()
{
    std::string value = "unknown";
    if (std::FILE* file = std::fopen("/proc/sys/kernel/perf_event_paranoid", "r")) {
        char text[16] = {};
        if (std::fgets(text, sizeof text, file) != nullptr)
            value = std::string(text, std::strcspn(text, "\n"));
        std::fclose(file);
    }
    return value;
}

}  // namespace

std::string why_syscalls_uncounted()
{
    const long id = read_tracepoint_id();
    if (id < 0) {
        // An empty folder where tracefs belongs: the kernel has it, but
        // nothing mounted it, as on many fresh machines and containers.
        const std::string events = std::string(tracefs_folder) + "/events";
        if (access(events.c_str(), F_OK) != 0 && errno == ENOENT)
            return "tracefs is not mounted at " + std::string(tracefs_folder) +
                   "; as root: mount -t tracefs nodev " + tracefs_folder;
        if (access(events.c_str(), R_OK | X_OK) != 0)
            return "tracefs at " + std::string(tracefs_folder) + " is root's alone; run bench/run as root";
        return "the kernel has no raw_syscalls:sys_enter tracepoint (CONFIG_FTRACE_SYSCALLS)";
    }
    const int fd = open_counter(PERF_TYPE_TRACEPOINT, static_cast<std::uint64_t>(id), 0);
    if (fd < 0) {
        const int cause = errno;
        return "perf_event_open refused a tracepoint counter (" + std::string(std::strerror(cause)) +
               ", kernel.perf_event_paranoid is " + perf_event_paranoia() +
               "); as root: sysctl kernel.perf_event_paranoid=-1, or run bench/run as root";
    }
    close(fd);
    return {};
}

perf_counter::~perf_counter()
{
    if (fd_ >= 0)
        close(fd_);
}

bool perf_counter::attach(pid_t pid, counted_event event)
{
    if (event == counted_event::cpu_time_ns) {
        fd_ = open_counter(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK, pid);
        return fd_ >= 0;
    }
    const long id = read_tracepoint_id();
    if (id < 0)
        return false;
    fd_ = open_counter(PERF_TYPE_TRACEPOINT, static_cast<std::uint64_t>(id), pid);
    return fd_ >= 0;
}

std::optional<std::uint64_t> perf_counter::read_count() const
{
    std::uint64_t count = 0;
    if (fd_ < 0 || read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count))
        return std::nullopt;
    return count;
}

}  // namespace bench
