// The echo servers under measurement: each runs alone in a network namespace
// of the benchmark's own, as the first process of a PID namespace of its
// own, so that whatever it forks ends with it.
#pragma once

#include "child.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct echo_program {
    std::string name;               // as the table shows it; also names its network namespace
    std::vector<std::string> args;  // "{port}" stands for the service port
    bool one_client = false;        // serves its first client alone (socat without fork)
};

// Creates the network namespace name with `ip netns add`, brings its
// loopback up and sets the ports that its system picks to ephemeral_first
// to ephemeral_last (echo_driver.hpp). Returns an empty string, or what
// failed.
[[nodiscard]] std::string add_namespace(const std::string& name);

// Removes the namespace with `ip netns delete`; returns whether it went.
bool delete_namespace(const std::string& name);

// While it lives, the harness's thread is in the network namespace name
// (the sockets it opens and the processes it starts are there); then it is
// back in the one it came from.
class namespace_visit {
public:
    explicit namespace_visit(const std::string& name);
    namespace_visit(const namespace_visit&) = delete;
    namespace_visit& operator=(const namespace_visit&) = delete;
    ~namespace_visit();

    [[nodiscard]] bool entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

// Starts the server in the namespace that the thread is in, with its
// standard error to log, and waits until its service port is bound (at most
// 10 s). Returns an empty string, or what failed.
[[nodiscard]] std::string start_server(child& process, const echo_program& server, int log,
                                       bool count_syscalls);

// The CPU time that the server and all its processes have used, in
// nanoseconds: from its perf counter, or where the kernel refused one, from
// /proc/PID/stat (utime, stime and those of reaped children, in clock ticks).
[[nodiscard]] std::optional<std::uint64_t> server_cpu_ns(const child& process);

struct tree_memory {
    long pss_kib = 0;  // the proportional set sizes of all its processes, added
    long processes = 0;
};

// The memory of the server's processes: those in its PID namespace.
[[nodiscard]] tree_memory read_tree_memory(pid_t server);

}  // namespace bench
