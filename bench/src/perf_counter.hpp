// Counts events of one process and the processes it starts through the
// kernel's perf events, readable at any moment so that a measurement can take
// its steady window alone: the system calls that the raw_syscalls:sys_enter
// tracepoint sees (the event that `perf stat -e raw_syscalls:sys_enter`
// counts), or the CPU time that the task clock gives, in nanoseconds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

// Why this machine cannot count the calls of a program, with what mends it
// (the command that mounts tracefs, say); empty when it can. It opens one
// counter on the harness itself to find out.
[[nodiscard]] std::string why_syscalls_uncounted();

enum class counted_event {
    system_calls,
    cpu_time_ns,
};

class perf_counter {
public:
    perf_counter() = default;
    perf_counter(const perf_counter&) = delete;
    perf_counter& operator=(const perf_counter&) = delete;
    ~perf_counter();

    // Opens a counter of event on pid that starts counting when pid next
    // calls exec and goes on in every process that pid starts after that.
    // Returns false when the kernel refuses (no tracefs, not permitted).
    bool attach(pid_t pid, counted_event event);

    // The events counted so far; nothing when no counter is attached.
    [[nodiscard]] std::optional<std::uint64_t> read_count() const;

private:
    int fd_ = -1;
};

}  // namespace bench
