// A small stack: the client keeps its input buffer out of the stack, so it
// runs within a stack limit of 48 KiB, as nc does. The program's arguments
// and its environment sit on the same stack and count against the limit, so
// each case states the environment that it runs with.

#include "case_names.hpp"
#include "child_process.hpp"
#include "client_with_peer.hpp"
#include "printable.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The stack limit that nc runs within, and the client too.
constexpr rlim_t small_stack = rlim_t{48} * 1024;

// A small environment: 69 bytes, terminators included.
std::vector<std::string> small_environment()
{
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/root", "LANG=C.UTF-8", "TERM=xterm"};
}

// The small environment and one variable of 20,000 bytes more.
std::vector<std::string> wide_environment()
{
    std::vector<std::string> environment = small_environment();
    environment.push_back("WIDE=" + std::string(20'000, 'x'));
    return environment;
}

struct stack_case : test::named_row {
    std::vector<std::string> environment;
};

const stack_case stack_cases[] = {
    {"SmallEnvironment", small_environment()},
    {"TwentyKilobyteVariable", wide_environment()},
};

class StackLimitFaultTest : public testing::TestWithParam<stack_case> {
protected:
    void SetUp() override
    {
        if (const std::string why =
                test::emulation_skip(test::client_path(), test::emulation_gap::start_up_limits);
            !why.empty())
            GTEST_SKIP() << why;
        if (test::under_tool(test::client_path()))
            GTEST_SKIP() << "under a tool such as valgrind the stack limit binds the tool, which runs the "
                            "client's code on a stack of its own";
    }
};

// With its stack limit at 48 KiB the client starts, sends a line, prints a
// datagram and keeps running until a signal ends it.
TEST_P(StackLimitFaultTest, SendsAndReceivesInSmallStack)
{
    test::client_with_peer session(
        {.limit = test::resource_limit{RLIMIT_STACK, small_stack}, .environment = GetParam().environment});
    test::child_process& client = session.client();
    ASSERT_TRUE(session.introduce())
        << "; the client "
        << (client.running() ? "still runs"
                             : "ended by " + client.wait_exit(1s).value_or(test::exit_status{}).describe());

    EXPECT_TRUE(session.answer_printed("answer"));
    EXPECT_TRUE(client.running()) << "the client ended: " << test::error_so_far(client);

    const test::exit_status status = client.stop(SIGTERM);
    EXPECT_EQ(status.signal, SIGTERM) << status.describe();
    EXPECT_EQ(client.error(), "");
}

INSTANTIATE_TEST_SUITE_P(StackLimits, StackLimitFaultTest, testing::ValuesIn(stack_cases), test::case_name{});

}  // namespace
