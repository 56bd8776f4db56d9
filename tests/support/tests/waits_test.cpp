// The library's waits on a process: how it ended, against what a case
// expects, and its share of the processor; and what a process leaves
// running behind it. Each child is a shell or cat, never the programs.

#include "child_process.hpp"
#include "subreaper.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace {

using namespace std::chrono_literals;

TEST(ExitsWithTest, HoldsForTheStatusThatTheProcessEndsWith)
{
    test::child_process child("/bin/sh", {"-c", "exit 3"});
    EXPECT_TRUE(test::exits_with(child, 3));
}

TEST(ExitsWithTest, FailsNamingAnotherStatusAndWhatTheProcessWrote)
{
    test::child_process child("/bin/sh", {"-c", "echo why >&2; exit 3"});
    const testing::AssertionResult ended = test::exits_with(child, 1);
    EXPECT_FALSE(ended);
    EXPECT_NE(std::string(ended.message()).find("expected exit status 1, got exit status 3"),
              std::string::npos)
        << ended.message();
    EXPECT_NE(std::string(ended.message()).find("why"), std::string::npos) << ended.message();
}

// cat waits for input that never comes, until the deadline passes.
TEST(ExitsWithTest, FailsSayingThatTheProcessStillRuns)
{
    test::child_process child("/bin/cat", {});
    const testing::AssertionResult ended = test::exits_with(child, 0, 100ms);
    EXPECT_FALSE(ended);
    EXPECT_NE(std::string(ended.message()).find("still runs " + test::describe_deadline(100ms)),
              std::string::npos)
        << ended.message();
}

TEST(EndsAsTest, TellsAnEndBySignal)
{
    test::child_process child("/bin/sh", {"-c", "kill -TERM $$"});
    EXPECT_TRUE(test::ends_as(child, {false, -1, SIGTERM}));
}

// A process that waits uses next to none of the processor, one that spins
// all of one: the shares lie far from both.
TEST(StaysIdleTest, HoldsForAProcessThatWaits)
{
    test::child_process child("/bin/cat", {});
    EXPECT_TRUE(test::stays_idle(child, 0.5, 200ms));
}

TEST(StaysIdleTest, FailsForAProcessThatSpins)
{
    test::child_process child("/bin/sh", {"-c", "while :; do :; done"});
    const testing::AssertionResult idle = test::stays_idle(child, 0.05, 300ms);
    EXPECT_FALSE(idle) << idle.message();
}

// The shell starts sleep in the background and ends; sleep, orphaned,
// becomes the test's child, and counts as left behind.
TEST(SubreaperTest, NamesAndEndsWhatAProcessLeftRunning)
{
    ASSERT_TRUE(test::become_subreaper());
    {
        test::child_process child("/bin/sh", {"-c", "sleep 60 & exit 0"});
        ASSERT_TRUE(test::exits_with(child, 0));
    }
    const testing::AssertionResult left = test::no_children_left(0ms);
    test::stop_being_subreaper();
    EXPECT_FALSE(left);
    EXPECT_NE(std::string(left.message()).find("(sleep)"), std::string::npos) << left.message();
    EXPECT_TRUE(test::no_children_left(0ms)) << "the process left behind was not ended";
}

}  // namespace
