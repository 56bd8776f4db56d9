// The program under measurement as a child process: its standard input is a
// pipe that the harness writes, its standard output a pipe that the harness
// reads (or /dev/null), its standard error the harness's own.
#pragma once

#include "syscall_counter.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct child {
    pid_t pid = -1;
    int input = -1;   // write end of the child's standard input
    int output = -1;  // read end of its standard output; -1 when discarded
    bool counting = false;
    syscall_counter counter;
};

struct child_usage {
    long max_rss_kib = 0;  // wait4's ru_maxrss
    long vm_hwm_kib = 0;   // VmHWM read just before the child was stopped
    int exit_status = -1;  // the status it ended with by itself; -1 when our signal ended it
};

// Starts argv (argv[0] looked up in PATH) through bench-spawn, which lies
// beside the harness. With count_syscalls a counter is attached before the
// exec, so it counts only the program's own calls.
// Returns false when the fork or the pipes fail.
bool start_child(child& program, const std::vector<std::string>& argv, bool capture_output,
                 bool count_syscalls);

// Peak resident memory of a running process from /proc; 0 when unreadable.
long read_vm_hwm_kib(pid_t pid);

// Closes the pipes, ends the child with SIGTERM (SIGKILL if it lingers) and
// reaps it.
child_usage stop_child(child& program);

}  // namespace bench
