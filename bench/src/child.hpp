// The program under measurement as a child process: its standard input is a
// pipe that the harness writes, its standard output a pipe that the harness
// reads (or /dev/null), its standard error the harness's own or a log.
#pragma once

#include "perf_counter.hpp"

#include <sys/types.h>

#include <csignal>

#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct child {
    pid_t pid = -1;
    int input = -1;         // write end of the child's standard input
    int output = -1;        // read end of its standard output; -1 when discarded
    bool counting = false;  // counter counts its system calls
    perf_counter counter;
    bool timing = false;  // cpu_time counts the CPU time of it and its descendants
    perf_counter cpu_time;
};

struct start_options {
    bool capture_output = false;  // standard output to a pipe; else /dev/null
    bool count_syscalls = false;
    bool count_cpu_time = false;
    // The program starts as the first process of a PID namespace of its own,
    // so that every process it starts ends with it.
    bool own_pid_namespace = false;
    int error_output = -1;  // its standard error; -1 keeps the harness's
};

struct child_usage {
    long max_rss_kib = 0;  // wait4's ru_maxrss
    long vm_hwm_kib = 0;   // VmHWM read just before the child was stopped
    int exit_status = -1;  // the status it ended with by itself; -1 when our signal ended it
};

// Starts argv (argv[0] looked up in PATH) through bench-spawn, which lies
// beside the harness. Counters are attached before the exec, so they count
// only the program's own calls and time.
// Returns false when the fork, the pipes or the spawner fail.
bool start_child(child& program, const std::vector<std::string>& argv, const start_options& how);

// The figure in KiB on the line of /proc/PID/ENTRY that starts with key
// ("VmHWM:" in status); 0 when unreadable.
long read_proc_kib(pid_t pid, const char* entry, std::string_view key);

// Peak resident memory of a running process from /proc; 0 when unreadable.
long read_vm_hwm_kib(pid_t pid);

// Closes the pipes, ends the child with first_signal (SIGKILL if it
// lingers) and reaps it. The first process of a PID namespace ignores
// SIGTERM unless it handles it, so such a child is ended with SIGKILL.
child_usage stop_child(child& program, int first_signal = SIGTERM);

}  // namespace bench
