// The tests' reading of another process's /proc stat, which races with the
// end of that process: on a busy machine a process ends between the open of
// its entry and the read, and the read then fails with ESRCH. Each case
// opens a child's stat, lets the child get as far as its row says, and only
// then reads.

#include "case_names.hpp"
#include "proc_readings.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace {

// How far the child gets between the open and the read.
enum class child_end {
    none,    // still running, blocked in a read of its pipe
    exited,  // exited, a zombie until it is reaped
    reaped,  // exited and reaped: its /proc entry is gone
};

struct stat_case : test::named_row {
    child_end end;
    std::string_view states;  // those that the read may give; none: it gives nothing, the process is gone
};

// A child that runs until its pipe closes, then exits; always reaped.
class blocked_child {
public:
    blocked_child()
    {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ends[1]);
            char byte = 0;
            _exit(read(ends[0], &byte, 1) < 0 ? 1 : 0);
        }
        close(ends[0]);
        release_fd_ = ends[1];
    }
    ~blocked_child()
    {
        release();
        reap();
    }
    blocked_child(const blocked_child&) = delete;
    blocked_child& operator=(const blocked_child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Lets the child exit and waits until it has, leaving it a zombie.
    // Returns false when it did not.
    bool end()
    {
        release();
        siginfo_t info{};
        return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
    }

    // Reaps the child, which must have ended. Returns false when it cannot.
    bool reap()
    {
        if (pid_ <= 0)
            return false;
        const bool reaped = waitpid(pid_, nullptr, 0) == pid_;
        pid_ = -1;
        return reaped;
    }

private:
    void release()
    {
        if (release_fd_ >= 0)
            close(release_fd_);
        release_fd_ = -1;
    }

    pid_t pid_ = -1;
    int release_fd_ = -1;
};

class StatOfProcessThatEnds : public testing::TestWithParam<stat_case> {};

TEST_P(StatOfProcessThatEnds, ReadsItsStateOrNothing)
{
    const stat_case& c = GetParam();
    blocked_child child;
    ASSERT_GT(child.pid(), 0) << "no child: " << std::strerror(errno);
    std::ifstream stat = test::open_stat_of(child.pid());
    ASSERT_TRUE(stat.is_open()) << "/proc/" << child.pid() << "/stat did not open";
    if (c.end != child_end::none) {
        ASSERT_TRUE(child.end()) << "child " << child.pid() << " did not exit: " << std::strerror(errno);
    }
    if (c.end == child_end::reaped) {
        ASSERT_TRUE(child.reap()) << "child could not be reaped: " << std::strerror(errno);
    }

    std::string fields;
    try {
        fields = test::stat_fields_from(stat);
    } catch (const std::exception& thrown) {
        FAIL() << "the read of an opened stat threw: " << thrown.what();
    }
    if (c.states.empty()) {
        EXPECT_EQ(fields, "") << "a process that has gone reads as unknown";
    } else {
        // The fields start with a blank, then the state.
        ASSERT_GE(fields.size(), 2U) << "stat of child " << child.pid() << ": '" << fields << "'";
        EXPECT_NE(c.states.find(fields[1]), std::string_view::npos)
            << "stat of child " << child.pid() << ": '" << fields << "', expected state " << c.states;
    }
}

// A child that has not ended runs (R) or sleeps in its read (S); one that
// has exited stays a zombie (Z) until it is reaped, and is then gone.
INSTANTIATE_TEST_SUITE_P(ProcReadingsTest, StatOfProcessThatEnds,
                         testing::Values(stat_case{"Running", child_end::none, "RS"},
                                         stat_case{"ExitedNotReaped", child_end::exited, "Z"},
                                         stat_case{"ReapedAfterOpen", child_end::reaped, ""}),
                         test::case_name{});

}  // namespace
