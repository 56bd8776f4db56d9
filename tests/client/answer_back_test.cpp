// A stranger's datagram that asks the terminal to answer, in a real terminal
// emulator: the client runs in a pane of a private tmux server, which answers
// a cursor position report (ESC [6n) or a device attributes request (ESC [c)
// by writing its reply to the pane's input, as if the user had typed it.
// Shown inert, the request is text, so the user's next line reaches the
// server as typed.

#include "child_process.hpp"
#include "printable.hpp"
#include "temporary_directory.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

// The full name of program in a folder of PATH, or an empty text.
std::string find_on_path(std::string_view program)
{
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "";
    while (!folders.empty()) {
        const std::size_t length = std::min(folders.find(':'), folders.size());
        std::string candidate(folders.substr(0, length));
        candidate += '/';
        candidate += program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        folders.remove_prefix(std::min(length + 1, folders.size()));
    }
    return {};
}

class AnswerBackTest : public testing::Test {
protected:
    void SetUp() override
    {
        tmux_ = find_on_path("tmux");
        if (tmux_.empty())
            GTEST_SKIP() << "tmux is not installed, so no terminal emulator can answer";
        ASSERT_FALSE(socket_folder_.path().empty()) << "no temporary folder for tmux's socket";
        if (test::second_loopback_available())
            stranger_ = std::make_unique<test::udp_peer>("127.0.0.2");
        else
            stranger_ = std::make_unique<test::udp_peer>();  // on another port, a stranger all the same

        // The client in the one pane of a private server (-S, its socket in
        // a folder of the test's own, which goes with the test), with no
        // configuration of the user's; tmux's control mode (-C) takes
        // commands on its input and tells on its output, as lines, what the
        // pane writes. TMUX is unset so that a suite run inside tmux does
        // not take the server for a nested one.
        const test::spawn_options under_tmux{.outer = {"env", "-u", "TMUX", tmux_, "-S", socket_path(), "-f",
                                                       "/dev/null", "-C", "new-session", "-x", "80", "-y",
                                                       "24", "-s", "pane", "--"}};
        tmux_client_ = std::make_unique<test::child_process>(
            test::client_path(), std::vector<std::string>{"127.0.0.1", std::to_string(server_.port())},
            under_tmux);
        // Keys go to the pane only once its session stands; typed before
        // the client reads, they wait in the pane's terminal.
        ASSERT_TRUE(tmux_client_->wait_output_contains("%session-changed", session_deadline))
            << "tmux made no session within " << test::describe_deadline(session_deadline) << "; it said "
            << test::printable_tail(tmux_client_->output()) << ", stderr "
            << test::quoted(tmux_client_->error());
    }

    void TearDown() override
    {
        if (tmux_.empty())
            return;
        // The server is ours by its private socket; ending it ends the
        // client in its pane.
        test::child_process end(tmux_, {"-S", socket_path(), "kill-server"});
        static_cast<void>(end.wait_exit(5s));
        if (tmux_client_)
            static_cast<void>(tmux_client_->wait_exit(5s));
    }

    // Types text and Enter into the pane, as keys.
    void type_line(std::string_view text)
    {
        tmux_client_->write_input("send-keys -t pane -l '" + std::string(text) +
                                  "'\nsend-keys -t pane Enter\n");
    }

    [[nodiscard]] std::string socket_path() const { return (socket_folder_.path() / "server").string(); }

    static constexpr auto session_deadline = 15s;
    std::string tmux_;
    const test::temporary_directory socket_folder_{"udp-client-tmux"};
    test::udp_peer server_;
    std::unique_ptr<test::udp_peer> stranger_;
    std::unique_ptr<test::child_process> tmux_client_;
};

TEST_F(AnswerBackTest, StrangersRequestForReplyDoesNotReachServer)
{
    type_line("hello");
    std::optional<test::datagram> first;
    // The first line waits for the client to start in the pane, which a
    // busy machine may make slow.
    const testing::AssertionResult arrived = test::receive_within(server_, session_deadline, first);
    if (!arrived)
        static_cast<void>(tmux_client_->running());  // gathers what tmux said, for the message
    ASSERT_TRUE(arrived) << "expected datagram 'hello\\n' typed in the pane; tmux said "
                         << test::printable_tail(tmux_client_->output());
    EXPECT_EQ(first->bytes, "hello\n");

    // The marker after the requests tells when tmux has read them.
    stranger_->send_to(first->from, "\x1b[6n\x1b[cstranger");
    const std::string shown = "recv " + std::to_string(stranger_->port()) + " : ^[[6n^[[cstranger";
    const std::string marker = "stranger";
    const auto seen = [&](const std::string& so_far) {
        const std::size_t trace = so_far.find("recv " + std::to_string(stranger_->port()) + " : ");
        return trace != std::string::npos && so_far.find(marker, trace) != std::string::npos;
    };
    ASSERT_TRUE(tmux_client_->wait_output(seen, 5s))
        << "the stranger's datagram did not show in the pane within " << test::describe_deadline(5s)
        << "; tmux said ..." << test::printable_tail(tmux_client_->output());
    EXPECT_NE(tmux_client_->output().find(shown), std::string::npos)
        << "expected the pane to show " << test::quoted(shown) << "; tmux said "
        << test::printable_tail(tmux_client_->output());

    type_line("after");
    std::optional<test::datagram> next;
    ASSERT_TRUE(test::receive_within(server_, 5s, next)) << "expected datagram 'after\\n'";
    EXPECT_EQ(next->bytes, "after\n")
        << "the terminal's answer went to the server as typed input: " << test::quoted(next->bytes);
}

}  // namespace
