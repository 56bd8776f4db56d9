// Counts the system calls of one process through the kernel's
// raw_syscalls:sys_enter tracepoint, the same event that
// `perf stat -e raw_syscalls:sys_enter` counts, but readable at any moment so
// that a measurement can take the calls of its steady window alone.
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

class syscall_counter {
public:
    syscall_counter() = default;
    syscall_counter(const syscall_counter&) = delete;
    syscall_counter& operator=(const syscall_counter&) = delete;
    ~syscall_counter();

    // Opens a counter on pid that starts counting when pid next calls exec.
    // Returns false when the kernel refuses (no tracefs, not permitted).
    bool attach(pid_t pid);

    // The calls counted so far; nothing when no counter is attached.
    [[nodiscard]] std::optional<std::uint64_t> read_count() const;

private:
    int fd_ = -1;
};

}  // namespace bench
