// The client with its standard streams on a pseudo-terminal, as a person
// runs it.

#include "child_process.hpp"
#include "client_with_peer.hpp"
#include "terminal_modes.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        end_of_file_ = test::set_canonical_mode(client_.input_fd(), why);
        ASSERT_FALSE(end_of_file_.empty()) << why;
    }

    test::client_with_peer session_{
        {test::stream_setup::terminal, test::stream_setup::terminal, test::stream_setup::terminal}};
    test::udp_peer& server_ = session_.server();
    test::child_process& client_ = session_.client();
    std::string end_of_file_;  // the terminal's VEOF character (Ctrl-D)
};

TEST_F(TerminalTest, EndOfFileOnEmptyLineEndsWithStatusZero)
{
    client_.write_input(end_of_file_);
    ASSERT_TRUE(test::exits_with(client_, 0)) << "after end of file on an empty line";
    EXPECT_EQ(client_.output(), "") << "nothing was typed, so nothing is traced or reported";
}

TEST_F(TerminalTest, TypedLineGoesOutAndAnswerIsPrinted)
{
    ASSERT_TRUE(session_.introduce());
    EXPECT_TRUE(session_.answer_printed("world"));

    client_.write_input(end_of_file_);
    EXPECT_TRUE(test::exits_with(client_, 0)) << "after end of file";
}

// The first end of file hands the partial line to the client without its
// line break; the second, on what is then an empty line, ends input.
TEST_F(TerminalTest, PartialLineGoesOutWithoutLineBreakThenSecondEndOfFileEnds)
{
    client_.write_input("abc" + end_of_file_);
    client_.write_input(end_of_file_);
    std::optional<test::datagram> line;
    ASSERT_TRUE(test::receive_within(server_, 5s, line))
        << "expected datagram 'abc'; output '" << client_.output() << "'";
    EXPECT_EQ(line->bytes, "abc");
    ASSERT_TRUE(test::exits_with(client_, 0)) << "after the second end of file";
    EXPECT_EQ(client_.output(), test::trace("send", server_.port(), "abc"));
}

}  // namespace
