/*
 * Waits for, reaps and if need be kills the processes that a test leaves behind. become_subreaper
 * comes first, so that orphaned descendants become children of this process; no_children_left and
 * stop_being_subreaper then both rest on end_children, which lists the children anew after each
 * round.
 */
#include "subreaper.hpp"

#include "proc_readings.hpp"
#include "waits.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace test {

testing::AssertionResult become_subreaper()
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return testing::AssertionFailure() << "prctl(PR_SET_CHILD_SUBREAPER): " << std::strerror(errno);
    if (!children_of(getpid()).empty())
        return testing::AssertionFailure() << "the test starts with children of its own";
    return testing::AssertionSuccess();
}

void stop_being_subreaper()
{
    // Must come before the flag is cleared: a killed child's own children pass to this process
    // only while it is a subreaper.
    end_children(0ms);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::string end_children(std::chrono::milliseconds patience)
{
    constexpr int most_rounds = 100;  // each round reaps or ends every child it finds
    const auto deadline = std::chrono::steady_clock::now() + scaled(patience);
    std::string ended;
    std::vector<pid_t> left = children_of(getpid());
    // If A is the parent of B, round 0 kills A, and round 1 finds B, now a child of this process.
    for (int round = 0; round < most_rounds && !left.empty(); ++round, left = children_of(getpid())) {
        for (const pid_t pid : left) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd end{static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), POLLIN, 0};
            // All children share one deadline: if the first uses 1500 of 2000 ms, the second gets
            // 500. A negative timeout would wait for ever, hence the floor of 0.
            poll(&end, 1, static_cast<int>(std::max(wait.count(), 0L)));
            if (end.fd >= 0)
                close(end.fd);
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                continue;
            // Appended piece by piece: GCC 12 at -O3 warns falsely of an
            // overlap in a chain of string sums that starts at a literal.
            ended.append(" ")
                .append(std::to_string(pid))
                .append(" (")
                .append(command_name_of(pid))
                .append(")");
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so that no zombie stays behind.
            waitpid(pid, nullptr, 0);
        }
    }
    return ended;
}

testing::AssertionResult no_children_left(std::chrono::milliseconds patience)
{
    const std::string left = end_children(patience);
    if (left.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "processes still running " << describe_deadline(patience) << " later:" << left;
}

}  // namespace test
