#include "child_process.hpp"

#include "printable.hpp"
#include "proc_readings.hpp"
#include "waits.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>

namespace test {
namespace {

using clock = std::chrono::steady_clock;

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// In the child: sets up one standard stream; returns false on failure.
bool setup_stream(stream_setup setup, int target, int pipe_end, int terminal)
{
    switch (setup) {
    case stream_setup::pipe:
        return dup2(pipe_end, target) == target;
    case stream_setup::terminal:
        return dup2(terminal, target) == target;
    case stream_setup::closed:
        close(target);
        return true;
    case stream_setup::dev_null:
    case stream_setup::dev_full: {
        const int fd = open(setup == stream_setup::dev_null ? "/dev/null" : "/dev/full", O_RDWR);
        if (fd < 0)
            return false;
        if (fd != target) {
            dup2(fd, target);
            close(fd);
        }
        return true;
    }
    case stream_setup::into_output:
        return dup2(STDOUT_FILENO, target) == target;
    }
    return false;
}

// In the child: opens count descriptors on /dev/null, numbered 3 and up, and
// keeps them across the exec, raising the descriptor limit as far as needed
// and allowed. They take fixed numbers because the test's own descriptors,
// closed at the exec, would otherwise leave gaps below them for the child's
// first descriptors.
void open_extra_descriptors(int count)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(count) + 64;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0)
        _exit(126);
    constexpr int first = STDERR_FILENO + 1;
    for (int fd = first; fd < first + count; ++fd)
        if (fd != null_fd && dup2(null_fd, fd) != fd)
            _exit(126);
    if (null_fd >= first + count)
        close(null_fd);
    else
        fcntl(null_fd, F_SETFD, 0);
}

// In the child: closes every descriptor above the standard streams, such as
// one that the test runner left open without close-on-exec, so that the
// child starts with what it is given and a descriptor limit means the same
// under any runner.
void close_stray_descriptors()
{
    constexpr unsigned first = STDERR_FILENO + 1;
    if (syscall(SYS_close_range, first, ~0U, 0) == 0)
        return;
    const long open_max = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < open_max; ++fd)
        close(static_cast<int>(fd));
}

// In the child: sets one soft and hard limit, the soft one alone when
// soft_only; returns false on failure.
bool apply_limit(const resource_limit& wanted, bool soft_only)
{
    rlimit current{};
    if (getrlimit(wanted.resource, &current) != 0)
        return false;
    const rlim_t hard = wanted.hard != 0 ? wanted.hard : wanted.value;
    rlimit limit{wanted.value, soft_only ? current.rlim_max : hard};
    if (limit.rlim_max > current.rlim_max && setrlimit(wanted.resource, &limit) == 0)
        return true;
    // Without the privilege to raise the hard limit, as far as the test's own.
    limit.rlim_max = std::min(limit.rlim_max, current.rlim_max);
    limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
    return setrlimit(wanted.resource, &limit) == 0;
}

// The child's ends of its standard streams; terminal is -1 when no stream
// uses the pseudo-terminal.
struct child_ends {
    int input;
    int output;
    int error;
    int terminal;
};

// In the child: connects the standard streams, opens the extra descriptors,
// sets the limit (its soft value alone when soft_only) and executes argv
// (searched on PATH when it starts with an outer command or a wrapper) with
// environment, or with the test's own when it is empty. Never returns;
// status 127 tells that the set-up or the exec failed.
[[noreturn]] void exec_child(const spawn_options& options, child_ends ends, bool searched, bool soft_only,
                             const std::vector<char*>& argv, std::vector<char*>& environment)
{
    if (ends.terminal >= 0) {
        setsid();
        ioctl(ends.terminal, TIOCSCTTY, 0);
    }
    signal(SIGPIPE, options.sigpipe_ignored ? SIG_IGN : SIG_DFL);
    if (!setup_stream(options.input, STDIN_FILENO, ends.input, ends.terminal) ||
        !setup_stream(options.output, STDOUT_FILENO, ends.output, ends.terminal) ||
        !setup_stream(options.error, STDERR_FILENO, ends.error, ends.terminal))
        _exit(127);
    if (options.output_nonblocking &&
        fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK) != 0)
        _exit(127);
    if (ends.terminal > STDERR_FILENO)
        close(ends.terminal);
    close_stray_descriptors();
    if (options.extra_open_descriptors > 0)
        open_extra_descriptors(options.extra_open_descriptors);
    if (options.limit && !apply_limit(*options.limit, soft_only))
        _exit(127);
    // execvp takes the environment from environ, and only from there.
    if (!environment.empty())
        environ = environment.data();
    if (searched)
        execvp(argv[0], argv.data());
    else
        execv(argv[0], argv.data());
    _exit(127);
}

// The argument vector (or environment) for exec: the words and the
// terminating null. exec takes char* but never writes through it.
std::vector<char*> make_argv(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

std::string exit_status::describe() const
{
    if (exited)
        return "exit status " + std::to_string(code);
    return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

child_process::child_process(const std::string& path, const std::vector<std::string>& arguments,
                             const spawn_options& options)
{
    std::array<int, 2> input_pipe{-1, -1};
    std::array<int, 2> output_pipe{-1, -1};
    std::array<int, 2> error_pipe{-1, -1};
    int terminal_parent = -1;
    int terminal_child = -1;
    const bool uses_terminal = options.input == stream_setup::terminal ||
                               options.output == stream_setup::terminal ||
                               options.error == stream_setup::terminal;
    if (uses_terminal && openpty(&terminal_parent, &terminal_child, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    if ((options.input == stream_setup::pipe && pipe2(input_pipe.data(), O_CLOEXEC) != 0) ||
        (options.output == stream_setup::pipe && pipe2(output_pipe.data(), O_CLOEXEC) != 0) ||
        (options.error == stream_setup::pipe && pipe2(error_pipe.data(), O_CLOEXEC) != 0))
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    // The client and the server run under their wrappers, any program under
    // the outer commands; the first of those words is found on PATH.
    const std::vector<std::string> words = command_words(path, arguments, options.outer);
    const bool searched = !options.outer.empty() || !wrapper_of(path).empty();
    // A tool such as valgrind keeps descriptors of its own above the
    // program's soft limit, and shows the program that soft limit as its hard
    // one, which the program cannot raise: a hard limit as low as the soft
    // one would leave the tool's descriptors none of their own.
    const bool soft_only = options.limit && options.limit->resource == RLIMIT_NOFILE && under_tool(path);
    const std::vector<char*> argv = make_argv(words);
    // Built before the fork, as the child of a process with threads must
    // not allocate.
    std::vector<char*> environment =
        options.environment ? make_argv(*options.environment) : std::vector<char*>{};

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0)
        exec_child(options, {input_pipe[0], output_pipe[1], error_pipe[1], terminal_child}, searched,
                   soft_only, argv, environment);

    close_fd(input_pipe[0]);
    close_fd(output_pipe[1]);
    close_fd(error_pipe[1]);
    close_fd(terminal_child);
    input_fd_ = options.input == stream_setup::pipe ? input_pipe[1] : -1;
    output_fd_ = options.output == stream_setup::pipe ? output_pipe[0] : -1;
    error_fd_ = options.error == stream_setup::pipe ? error_pipe[0] : -1;
    if (uses_terminal) {
        // One terminal carries whichever streams asked for it; output and
        // error on it arrive together as output.
        if (options.output == stream_setup::terminal)
            output_fd_ = fcntl(terminal_parent, F_DUPFD_CLOEXEC, 0);
        if (options.input == stream_setup::terminal)
            input_fd_ = fcntl(terminal_parent, F_DUPFD_CLOEXEC, 0);
        close_fd(terminal_parent);
    }
    exit_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

child_process::~child_process()
{
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    close_fd(input_fd_);
    close_fd(exit_fd_);
    close_fd(output_fd_);
    close_fd(error_fd_);
}

// Writing to the child changes it, though no member of this object.
void child_process::write_input(std::string_view bytes)  // NOLINT(readability-make-member-function-const)
{
    while (!bytes.empty()) {
        const ssize_t count = write(input_fd_, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("write to child: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

void child_process::close_input()
{
    close_fd(input_fd_);
}

void child_process::close_output()
{
    close_fd(output_fd_);
}

bool child_process::ended_unread(std::chrono::milliseconds timeout) const
{
    if (status_)
        return true;
    pollfd wait{exit_fd_, POLLIN, 0};
    return poll(&wait, 1, static_cast<int>(timeout.count())) == 1;
}

void child_process::gather(std::chrono::milliseconds timeout)
{
    // The child's end wakes the wait too, so that no caller sleeps past it.
    std::array<pollfd, 3> waits{pollfd{output_fd_, POLLIN, 0}, pollfd{error_fd_, POLLIN, 0},
                                pollfd{status_ ? -1 : exit_fd_, POLLIN, 0}};
    if (poll(waits.data(), waits.size(), static_cast<int>(timeout.count())) <= 0)
        return;
    if (waits[2].revents != 0)
        reap(false);
    std::array<char, 65536> buffer{};
    for (pollfd& wait : std::span(waits).first(2)) {
        if (wait.fd < 0 || wait.revents == 0)
            continue;
        const ssize_t count = read(wait.fd, buffer.data(), buffer.size());
        std::string& sink = wait.fd == output_fd_ ? output_ : error_;
        if (count > 0) {
            sink.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            // The writer has gone (a terminal reports EIO once the child ends).
            if (wait.fd == output_fd_)
                close_fd(output_fd_);
            else
                close_fd(error_fd_);
        }
    }
}

bool child_process::wait_output(const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds timeout)
{
    const auto deadline = clock::now() + scaled(timeout);
    for (;;) {
        if (done(output_))
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0 || (output_fd_ < 0 && error_fd_ < 0))
            return done(output_);
        gather(std::min(left, std::chrono::milliseconds(100)));
    }
}

bool child_process::wait_output_contains(std::string_view text, std::chrono::milliseconds timeout)
{
    return wait_output([text](const std::string& so_far) { return so_far.find(text) != std::string::npos; },
                       timeout);
}

bool child_process::wait_error_contains(std::string_view text, std::chrono::milliseconds timeout)
{
    // wait_output gathers both streams; only its condition looks at error.
    return wait_output([this, text](const std::string&) { return error_.find(text) != std::string::npos; },
                       timeout);
}

bool child_process::reap(bool block)
{
    if (status_)
        return true;
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (done != pid_)
        return false;
    exit_status status;
    status.exited = WIFEXITED(raw);
    status.code = status.exited ? WEXITSTATUS(raw) : -1;
    status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    status_ = status;
    return true;
}

std::optional<exit_status> child_process::wait_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = clock::now() + scaled(timeout);
    for (;;) {
        if (reap(false)) {
            // Whatever it wrote before it ended is still in the pipes.
            for (int i = 0; i < 1000 && (output_fd_ >= 0 || error_fd_ >= 0); ++i)
                gather(std::chrono::milliseconds(20));
            return status_;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        gather(left);
    }
}

bool child_process::running()
{
    gather(std::chrono::milliseconds(0));
    return !reap(false);
}

exit_status child_process::stop(int sig)
{
    if (!reap(false))
        kill(pid_, sig);
    reap(true);
    for (int i = 0; i < 1000 && (output_fd_ >= 0 || error_fd_ >= 0); ++i)
        gather(std::chrono::milliseconds(20));
    return *status_;
}

long child_process::peak_resident_kib() const
{
    return peak_resident_kib_of(pid_);
}

std::chrono::milliseconds child_process::cpu_time() const
{
    const long ticks = processor_ticks_of(pid_);
    if (ticks < 0)
        return std::chrono::milliseconds(-1);
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

void broken_pipes_ignored::SetUp()
{
    signal(SIGPIPE, SIG_IGN);
}

std::string error_so_far(child_process& child)
{
    static_cast<void>(child.running());  // gathers what it has written
    // Qualified: wherever <iomanip> is seen, lookup through the argument's
    // namespace would pick std::quoted for a std::string.
    return test::quoted(child.error());
}

}  // namespace test
