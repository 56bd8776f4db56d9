#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace bench {
namespace {

// The tests' child_process (tests/support) has helpers of the same kind
// (close_fd, VmHWM from /proc). They are not shared: the benchmark is a
// project of its own that builds without the test tree and GoogleTest, and
// these few lines are all that the two have in common.
void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// bench-spawn, beside the harness's own executable.
std::string spawner_path()
{
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + "bench-spawn";
}

// The descriptors that the spawner's process is given.
struct spawner_wiring {
    int stdin_read;
    int stdout_write;  // -1: /dev/null
    int stderr_write;  // -1: the harness's own
    int go_read;
    int pid_write;
};

// Runs in the forked child: wires the pipes to the standard streams and to
// the spawner's descriptors 3 and 4, then becomes the spawner.
[[noreturn]] void become_spawner(const std::vector<std::string>& argv, spawner_wiring fds,
                                 bool own_pid_namespace)
{
    // Above 4 first, so that no dup2 below overwrites a descriptor still needed.
    fds.stdin_read = fcntl(fds.stdin_read, F_DUPFD, 10);
    fds.stdout_write =
        fds.stdout_write >= 0 ? fcntl(fds.stdout_write, F_DUPFD, 10) : open("/dev/null", O_WRONLY);
    if (fds.stderr_write >= 0)
        fds.stderr_write = fcntl(fds.stderr_write, F_DUPFD, 10);
    fds.go_read = fcntl(fds.go_read, F_DUPFD, 10);
    fds.pid_write = fcntl(fds.pid_write, F_DUPFD, 10);
    dup2(fds.stdin_read, STDIN_FILENO);
    dup2(fds.stdout_write, STDOUT_FILENO);
    if (fds.stderr_write >= 0)
        dup2(fds.stderr_write, STDERR_FILENO);
    dup2(fds.go_read, 3);
    dup2(fds.pid_write, 4);
    closefrom(5);

    static const std::string spawner = spawner_path();
    std::vector<char*> args{const_cast<char*>(spawner.c_str())};
    if (own_pid_namespace)
        args.push_back(const_cast<char*>("--new-pid-namespace"));
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror(args[0]);
    _exit(127);
}

}  // namespace

bool start_child(child& program, const std::vector<std::string>& argv, const start_options& how)
{
    // The program is the spawner's child; once the spawner exits, it becomes
    // ours to reap, with its own resource usage.
    static const bool adopting = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    if (!adopting)
        return false;

    int to_child[2];
    int from_child[2] = {-1, -1};
    int go[2];
    int pid_pipe[2];
    if (pipe2(to_child, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0 || pipe2(pid_pipe, O_CLOEXEC) < 0)
        return false;
    if (how.capture_output && pipe2(from_child, O_CLOEXEC) < 0)
        return false;

    const pid_t spawner = fork();
    if (spawner < 0)
        return false;
    if (spawner == 0)
        become_spawner(argv, {to_child[0], from_child[1], how.error_output, go[0], pid_pipe[1]},
                       how.own_pid_namespace);

    close(to_child[0]);
    if (from_child[1] >= 0)
        close(from_child[1]);
    close(go[0]);
    close(pid_pipe[1]);
    pid_t pid = -1;
    const bool told = read(pid_pipe[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid);
    close(pid_pipe[0]);
    int status = 0;
    waitpid(spawner, &status, 0);
    program.input = to_child[1];
    program.output = from_child[0];
    if (!told) {
        close(go[1]);
        close_fd(program.input);
        close_fd(program.output);
        return false;
    }
    program.pid = pid;
    program.counting = how.count_syscalls && program.counter.attach(pid, counted_event::system_calls);
    program.timing = how.count_cpu_time && program.cpu_time.attach(pid, counted_event::cpu_time_ns);
    close(go[1]);  // the program's read returns: it may exec now
    return true;
}

long read_proc_kib(pid_t pid, const char* entry, std::string_view key)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), entry);
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return 0;
    long kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::string_view(line).starts_with(key)) {
            kib = std::strtol(line + key.size(), nullptr, 10);
            break;
        }
    }
    std::fclose(file);
    return kib;
}

long read_vm_hwm_kib(pid_t pid)
{
    return read_proc_kib(pid, "status", "VmHWM:");
}

child_usage stop_child(child& program, int first_signal)
{
    child_usage usage{};
    close_fd(program.input);
    close_fd(program.output);
    if (program.pid <= 0)
        return usage;
    usage.vm_hwm_kib = read_vm_hwm_kib(program.pid);
    kill(program.pid, first_signal);

    int status = 0;
    rusage resources{};
    // Bounded: 2 s for SIGTERM to work, then SIGKILL. A pidfd turns the
    // program's end into something to wait on.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, program.pid, 0));
    if (ended >= 0) {
        pollfd wait{ended, POLLIN, 0};
        if (poll(&wait, 1, 2000) <= 0)
            kill(program.pid, SIGKILL);
        close(ended);
    }
    pid_t reaped = -1;
    do {
        reaped = wait4(program.pid, &status, 0, &resources);
    } while (reaped < 0 && errno == EINTR);
    usage.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usage.max_rss_kib = resources.ru_maxrss;
    program.pid = -1;
    return usage;
}

}  // namespace bench
