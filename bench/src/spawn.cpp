// bench-spawn PROGRAM [ARGS...]: starts PROGRAM from a process that is
// itself tiny, so that PROGRAM's ru_maxrss is its own peak and not the
// harness's size. (Linux carries the peak of the image that calls exec into
// the new one, and a child of the harness starts as a copy of the harness.)
//
// The harness gives it two descriptors: 3, whose end of input means "exec
// now" (the harness has attached its counters), and 4, to which it writes
// PROGRAM's pid before it exits. The harness adopts PROGRAM as a subreaper.

#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char* argv[])
{
    constexpr int go_fd = 3;
    constexpr int pid_fd = 4;
    if (argc < 2)
        return 2;
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        close(pid_fd);
        char byte = 0;
        while (read(go_fd, &byte, 1) < 0 && errno == EINTR) {
        }
        close(go_fd);
        execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    const bool told = write(pid_fd, &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid);
    return told ? 0 : 1;
}
