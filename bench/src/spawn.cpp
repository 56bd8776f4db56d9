// bench-spawn [--new-pid-namespace] PROGRAM [ARGS...]: starts PROGRAM from a
// process that is itself tiny, so that PROGRAM's ru_maxrss is its own peak
// and not the harness's size. (Linux carries the peak of the image that
// calls exec into the new one, and a child of the harness starts as a copy
// of the harness.)
//
// The harness gives it two descriptors: 3, whose end of input means "exec
// now" (the harness has attached its counters), and 4, to which it writes
// PROGRAM's pid before it exits. The harness adopts PROGRAM as a subreaper.
//
// With --new-pid-namespace PROGRAM is the first process of a PID namespace
// of its own: whatever it forks (socat's and ncat's processes per client)
// ends when it ends and is never left for the harness to find and reap.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    constexpr int go_fd = 3;
    constexpr int pid_fd = 4;
    int first = 1;
    const bool own_pid_namespace = argc > 1 && std::strcmp(argv[1], "--new-pid-namespace") == 0;
    if (own_pid_namespace)
        ++first;
    if (argc <= first)
        return 2;
    if (own_pid_namespace && unshare(CLONE_NEWPID) != 0) {
        std::perror("bench-spawn: unshare(CLONE_NEWPID)");
        return 1;
    }
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        close(pid_fd);
        char byte = 0;
        while (read(go_fd, &byte, 1) < 0 && errno == EINTR) {
        }
        close(go_fd);
        execvp(argv[first], argv + first);
        std::perror(argv[first]);
        _exit(127);
    }
    const bool told = write(pid_fd, &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid);
    return told ? 0 : 1;
}
