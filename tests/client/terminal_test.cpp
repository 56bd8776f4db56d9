// The client with its standard streams on a pseudo-terminal, as a person
// runs it.

#include "child_process.hpp"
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
        const test::spawn_options on_terminal{test::stream_setup::terminal, test::stream_setup::terminal,
                                              test::stream_setup::terminal};
        client_ = std::make_unique<test::child_process>(
            test::client_path(), std::vector<std::string>{"127.0.0.1", std::to_string(server_.port())},
            on_terminal);
        std::string why;
        end_of_file_ = test::set_canonical_mode(client_->input_fd(), why);
        ASSERT_FALSE(end_of_file_.empty()) << why;
    }

    test::udp_peer server_;
    std::unique_ptr<test::child_process> client_;
    std::string end_of_file_;  // the terminal's VEOF character (Ctrl-D)
};

TEST_F(TerminalTest, EndOfFileOnEmptyLineEndsWithStatusZero)
{
    client_->write_input(end_of_file_);
    const auto status = client_->wait_exit(5s);
    ASSERT_TRUE(status) << "the client still runs " << test::describe_deadline(5s)
                        << " after end of file on an empty line; output '" << client_->output() << "'";
    EXPECT_TRUE(status->exited && status->code == 0)
        << status->describe() << "; output '" << client_->output() << "'";
    EXPECT_EQ(client_->output(), "") << "nothing was typed, so nothing is traced or reported";
}

TEST_F(TerminalTest, TypedLineGoesOutAndAnswerIsPrinted)
{
    client_->write_input("hello\n");
    std::optional<test::datagram> line;
    ASSERT_TRUE(test::receive_within(server_, 2s, line))
        << "expected datagram 'hello\\n'; output '" << client_->output() << "'";
    EXPECT_EQ(line->bytes, "hello\n");
    server_.send_to(line->from, "world");
    const std::string expected =
        test::trace("send", server_.port(), "hello\n") + test::trace("recv", server_.port(), "world\n");
    EXPECT_TRUE(client_->wait_output_contains(expected, 2s))
        << "expected output '" << expected << "', got '" << client_->output() << "'";

    client_->write_input(end_of_file_);
    const auto status = client_->wait_exit(5s);
    ASSERT_TRUE(status) << "the client still runs " << test::describe_deadline(5s) << " after end of file";
    EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
}

// The first end of file hands the partial line to the client without its
// line break; the second, on what is then an empty line, ends input.
TEST_F(TerminalTest, PartialLineGoesOutWithoutLineBreakThenSecondEndOfFileEnds)
{
    client_->write_input("abc" + end_of_file_);
    client_->write_input(end_of_file_);
    std::optional<test::datagram> line;
    ASSERT_TRUE(test::receive_within(server_, 2s, line))
        << "expected datagram 'abc'; output '" << client_->output() << "'";
    EXPECT_EQ(line->bytes, "abc");
    const auto status = client_->wait_exit(5s);
    ASSERT_TRUE(status) << "the client still runs " << test::describe_deadline(5s)
                        << " after the second end of file";
    EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
    EXPECT_EQ(client_->output(), test::trace("send", server_.port(), "abc"));
}

}  // namespace
