// The real executable as a child process with real pipes or a pseudo-terminal.
// The helper owns the child: it is always reaped, and killed by its pid if
// still running when the helper goes.
#pragma once

#include "programs.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

using namespace std::chrono_literals;

// How the child's standard streams are set up.
enum class stream_setup {
    pipe,         // a pipe that the test writes or reads
    terminal,     // one pseudo-terminal for input, output and error
    closed,       // the descriptor is closed in the child
    dev_null,     // /dev/null
    dev_full,     // /dev/full, where every write fails with ENOSPC
    into_output,  // error only: the output's pipe, so the order of the two streams shows
};

// A resource limit (setrlimit) that the child starts with: its soft and its
// hard limit, so that a program that raises its soft limit toward the hard
// one, as the echo server does with its descriptors, stays within value.
// The hard limit goes no higher than the test's own where the test may not
// raise it, and the soft one no higher than the hard one. A program under a
// tool such as valgrind gets a descriptor limit as its soft one alone, which
// the tool shows it as its hard one too.
struct resource_limit {
    int resource;  // RLIMIT_NOFILE, RLIMIT_AS, ...
    rlim_t value;
    rlim_t hard = 0;  // 0: value
};

struct spawn_options {
    stream_setup input = stream_setup::pipe;
    stream_setup output = stream_setup::pipe;
    stream_setup error = stream_setup::pipe;
    int extra_open_descriptors = 0;   // inherited descriptors opened before the exec
    bool sigpipe_ignored = false;     // the child starts with SIGPIPE ignored, as some shells leave it
    bool output_nonblocking = false;  // the output pipe does not block, as a parent may leave it
    // A limit that the child starts with, set after the extra descriptors are open.
    std::optional<resource_limit> limit{};
    // The child's whole environment ("NAME=value" each) in place of the
    // test's own, when set: argv and the environment count against the
    // stack limit, so a case that sets one states both.
    std::optional<std::vector<std::string>> environment{};
    // Commands that the program runs under, the outermost first, such as
    // {"ip", "netns", "exec", NAME} or {"strace", "-o", FILE, "-e", ...}:
    // their words go before the program's own wrapper (see wrapper_of in
    // programs.hpp), which stays next to the program. The first word is
    // found on PATH.
    std::vector<std::string> outer{};
};

// How a child ended.
struct exit_status {
    bool exited = false;  // ended by exit, with code; else by signal
    int code = -1;
    int signal = 0;

    [[nodiscard]] std::string describe() const;
};

class child_process {
public:
    child_process(const std::string& path, const std::vector<std::string>& arguments,
                  const spawn_options& options = {});
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The test's end of the child's input: the pipe's write end, or the
    // terminal's master side (where its modes can be read and set); -1 once closed.
    [[nodiscard]] int input_fd() const { return input_fd_; }

    // Writes all of bytes to the child's input (the pipe or the terminal).
    void write_input(std::string_view bytes);
    // Closes the input pipe, which is the end of input for the child.
    void close_input();
    // Closes the read end of the output pipe, so that later writes by the child fail.
    void close_output();

    // Reads output until done(output so far) holds or timeout passes; returns
    // whether it held. Output and error are gathered as they come.
    bool wait_output(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds timeout = 5s);
    // Reads output until it contains text, or timeout passes.
    bool wait_output_contains(std::string_view text, std::chrono::milliseconds timeout = 5s);
    bool wait_error_contains(std::string_view text, std::chrono::milliseconds timeout = 5s);

    // Reads everything the child writes until it ends, within timeout; the
    // status is empty when it did not end in time.
    std::optional<exit_status> wait_exit(std::chrono::milliseconds timeout = 5s);

    // Whether the child is still running, after gathering pending output.
    [[nodiscard]] bool running();

    // Whether the child has ended, or does within timeout (not scaled),
    // without reading its output: a pipe that the child fills stays full.
    [[nodiscard]] bool ended_unread(std::chrono::milliseconds timeout = 0ms) const;

    // Sends sig to the child (by its pid) and waits for it to end.
    exit_status stop(int sig);

    // Peak resident memory of the running child in KiB (VmHWM), or -1.
    [[nodiscard]] long peak_resident_kib() const;
    // Processor time (user and system) that the running child has used so
    // far, as finely as the kernel's ticks count it; -1 ms when unknown.
    [[nodiscard]] std::chrono::milliseconds cpu_time() const;

    [[nodiscard]] const std::string& output() const { return output_; }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    // Gathers what the child has written, waiting at most timeout for some.
    void gather(std::chrono::milliseconds timeout);
    bool reap(bool block);

    pid_t pid_ = -1;
    int input_fd_ = -1;
    int output_fd_ = -1;
    int error_fd_ = -1;
    int exit_fd_ = -1;  // a pidfd: readable once the child has ended
    std::optional<exit_status> status_;
    std::string output_;
    std::string error_;
};

// For a suite whose cases write into a child's input while the child may
// have gone: as a global environment it has the test process ignore
// SIGPIPE, so that such a write fails, and the case says so, instead of
// ending the test process. A child starts with SIGPIPE as its spawn_options
// say, whatever the test process does.
class broken_pipes_ignored : public testing::Environment {
public:
    void SetUp() override;
};

// What child has written on standard error so far, quoted for a failure
// message; gathers its pending output first.
[[nodiscard]] std::string error_so_far(child_process& child);

}  // namespace test
