/*
 * Finds the tracepoint's numeric id in tracefs, opens a perf event for it on the given process,
 * and reads the running total on request. The descriptor in fd_ links the steps: attach stores it,
 * read_count reads through it, and the destructor closes it.
 */
#include "syscall_counter.hpp"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

// The tracepoint's id, from whichever place tracefs is mounted; -1 if none.
long read_tracepoint_id()
{
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        if (std::FILE* file = std::fopen(path, "r")) {
            char text[32] = {};
            const bool got = std::fgets(text, sizeof text, file) != nullptr;
            std::fclose(file);
            char* end = nullptr;
            const long id = std::strtol(text, &end, 10);
            // strtol leaves end at text when it finds no digits, so an empty or non-numeric file
            // falls through to the next path.
            if (got && end != text)
                return id;
        }
    }
    return -1;
}

}  // namespace

syscall_counter::~syscall_counter()
{
    if (fd_ >= 0)
        close(fd_);
}

bool syscall_counter::attach(pid_t pid)
{
    const long id = read_tracepoint_id();
    if (id < 0)
        return false;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<std::uint64_t>(id);
    // Off until the target's exec, so attach has to come before that exec.
    attr.disabled = 1;
    attr.enable_on_exec = 1;  // the harness's own fork and exec stay out
    // Children that the target forks later add to the same total.
    attr.inherit = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    return fd_ >= 0;
}

std::optional<std::uint64_t> syscall_counter::read_count() const
{
    std::uint64_t count = 0;
    if (fd_ < 0 || read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count))
        return std::nullopt;
    return count;
}

}  // namespace bench
