// The script that README's first command runs to try the client against the
// echo server, taken from that command itself so that the two cannot drift
// apart, and run with the programs already built as a person runs it: by an
// interactive shell on a pseudo-terminal. It serves on port 6000, so every
// test here has Port6000 in its name and takes that port's lock.

#include "case_names.hpp"
#include "child_process.hpp"
#include "proc_readings.hpp"
#include "programs.hpp"
#include "terminal_modes.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include "limits.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

#include "rows_by_name.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto script_wait = 5s;
constexpr const char* ready_line = "Ready: udp-echo-server answers on 127.0.0.1 port 6000.";

// The launch step of README's first command: the words after its last "&&",
// the script's path (from the top of the source tree) and the build tree it
// names. Empty, with the reason in why, when README has no such command.
std::vector<std::string> readme_launch_step(std::string& why)
{
    std::ifstream readme(fs::path(UDP_CLIENT_SOURCE_DIR) / "README.md");
    std::string line;
    std::string command;
    while (command.empty() && std::getline(readme, line)) {
        if (line.rfind("cmake --preset default && ", 0) == 0)
            command = line;
    }
    // A line that ends in "&&" goes on in the next, as the shell reads it.
    while (command.size() >= 2 && command.compare(command.size() - 2, 2, "&&") == 0 &&
           std::getline(readme, line))
        command += " " + line;
    if (command.empty()) {
        why = "README.md has no line that starts with 'cmake --preset default && '";
        return {};
    }
    std::istringstream step(command.substr(command.rfind("&&") + 2));
    std::vector<std::string> words;
    for (std::string word; step >> word;)
        words.push_back(word);
    if (words.size() != 2 || words[1] != "build")
        why = "README's first command does not end in '&& SCRIPT build': '" + command + "'";
    return words.size() == 2 ? words : std::vector<std::string>{};
}

// Waits up to patience for each child of this process to end, and reaps it;
// one still running then is ended by its pid. Returns those by pid and
// name, or an empty text when every child ended by itself. A program's own
// helper (such as LeakSanitizer's, at the client's exit) may outlive it for
// a moment, and counts as left behind only if it stays.
std::string end_children(std::chrono::milliseconds patience)
{
    constexpr int most_rounds = 100;  // each round reaps or ends every child it finds
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(patience);
    std::string ended;
    std::vector<pid_t> left = test::children_of(getpid());
    for (int round = 0; round < most_rounds && !left.empty(); ++round, left = test::children_of(getpid())) {
        for (const pid_t pid : left) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd end{static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), POLLIN, 0};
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
                .append(test::command_name_of(pid))
                .append(")");
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    return ended;
}

// Fails when a child of this process still runs after patience, naming
// each; they are ended, so that a failed test leaves nothing behind either.
testing::AssertionResult expect_no_children_left(std::chrono::milliseconds patience = 2s)
{
    const std::string left = end_children(patience);
    if (left.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "processes still running " << test::describe_deadline(patience)
                                       << " after the script ended:" << left;
}

// The script from README's first command, with the programs of this build,
// run as a person runs it: by an interactive shell on a terminal, as a job
// in a process group of its own, which the terminal's signals reach and the
// shell's do not. The test process is a child subreaper, so any process that
// the script leaves behind becomes its child.
class TryScriptTest : public testing::Test {
protected:
    void SetUp() override
    {
        const fs::path client = test::client_path();
        const fs::path server = test::server_path();
        if (const std::vector<std::string> wrapper =
                test::wrapper_of(test::wrapper_of(client).empty() ? server : client);
            !wrapper.empty())
            GTEST_SKIP()
                << "the script runs both programs itself, with no wrapper, and the tests run them under '"
                << wrapper.front() << " ...'";
        if (server != client.parent_path() / "udp-echo-server" || client.filename() != "udp-client")
            GTEST_SKIP() << "the script takes both programs from one directory; the tests run " << client
                         << " and " << server;
        std::string why;
        launch_ = readme_launch_step(why);
        ASSERT_FALSE(launch_.empty()) << why;
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
        ASSERT_TRUE(test::children_of(getpid()).empty()) << "the test starts with children of its own";
    }

    // A test that stopped half-way leaves the script to be killed here, and
    // what it started to become children of this process.
    void TearDown() override
    {
        shell_.reset();
        end_children(0ms);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Starts the shell and the script on a terminal in canonical mode;
    // returns the terminal's end-of-file character, or an empty text with
    // the reason. The shell's status is the script's, 128 and the signal's
    // number when a signal ended it; the shell keeps no history.
    std::string start_script(std::string& why)
    {
        test::spawn_options options{test::stream_setup::terminal, test::stream_setup::terminal,
                                    test::stream_setup::terminal};
        options.outer = {"bash", "--norc", "--noprofile",
                         "-i",   "-c",     "unset HISTFILE; \"$0\" \"$@\"; status=$?; exit $status"};
        const std::string programs = fs::path(test::client_path()).parent_path().string();
        shell_ =
            std::make_unique<test::child_process>((fs::path(UDP_CLIENT_SOURCE_DIR) / launch_[0]).string(),
                                                  std::vector<std::string>{programs}, options);
        return test::set_canonical_mode(shell_->input_fd(), why);
    }

    // The script's pid, once the shell has started it; -1 when it has not
    // within timeout.
    pid_t find_script(std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + test::scaled(timeout);
        for (;;) {
            const std::vector<pid_t> jobs = test::children_of(shell_->pid());
            if (!jobs.empty())
                return jobs.front();
            if (std::chrono::steady_clock::now() >= deadline || shell_->ended_unread())
                return -1;
            // Nothing announces a fork to another process; look again shortly.
            poll(nullptr, 0, 10);
        }
    }

    std::vector<std::string> launch_;
    std::unique_ptr<test::child_process> shell_;
};

// ---------------------------------------------------------------- ending both

// How the session ends: as a person ends it, or by a signal for the script
// alone (kill, a supervisor), which it handles at once.
enum class ending { interrupt, end_of_file, hang_up, terminate_script };

struct ending_case {
    const char* name;
    ending how;
    // How the shell ends: with the script's status; with status 1 when
    // Ctrl-C has ended its job, for an interactive shell then abandons the
    // rest of its command line (a script that caught the signal and exited
    // with 130 would give 130); or by the hang-up itself, which it passes on
    // to its job before it goes.
    test::exit_status shell;
};

class TryScriptEndsOnPort6000 : public TryScriptTest, public testing::WithParamInterface<ending_case> {};

TEST_P(TryScriptEndsOnPort6000, BothProgramsAndNothingLeft)
{
    const ending_case& c = GetParam();
    if (!test::udp_port_free(udp::default_port))
        GTEST_SKIP() << "UDP port " << udp::default_port << " is held by another program";
    std::string why;
    const std::string end_of_file = start_script(why);
    ASSERT_FALSE(end_of_file.empty()) << why;
    const bool ready = shell_->wait_output(
        [](const std::string& out) {
            return out.find(ready_line) != std::string::npos ||
                   out.find("was not started") != std::string::npos;
        },
        script_wait);
    if (shell_->output().find(std::strerror(EADDRINUSE)) != std::string::npos)
        GTEST_SKIP() << "another program took UDP port " << udp::default_port << ": " << shell_->output();
    ASSERT_TRUE(ready && shell_->output().find(ready_line) != std::string::npos)
        << "expected '" << ready_line << "' within " << test::describe_deadline(script_wait) << ", got '"
        << shell_->output() << "'";

    const pid_t script = find_script(script_wait);
    ASSERT_GT(script, 0) << "the shell started no job within " << test::describe_deadline(script_wait);

    shell_->write_input("hello\n");
    const std::string sent = test::trace("send", udp::default_port, "hello\n");
    const auto answered = [&](const std::string& out) {
        const std::size_t at = out.find(sent);
        return at != std::string::npos && out.find(" : hello\n", at + sent.size()) != std::string::npos;
    };
    EXPECT_TRUE(shell_->wait_output(answered, script_wait))
        << "expected '" << sent << "' and the echo server's answer, got '" << shell_->output() << "'";

    termios modes{};
    ASSERT_EQ(tcgetattr(shell_->input_fd(), &modes), 0) << std::strerror(errno);
    switch (c.how) {
    case ending::interrupt:
        shell_->write_input(std::string(1, static_cast<char>(modes.c_cc[VINTR])));
        break;
    case ending::end_of_file:
        shell_->write_input(end_of_file);
        break;
    case ending::hang_up:
        shell_->close_input();
        shell_->close_output();
        break;
    case ending::terminate_script:
        kill(script, SIGTERM);
        break;
    }
    const auto status = shell_->wait_exit(script_wait);
    ASSERT_TRUE(status) << c.name << ": the script still runs " << test::describe_deadline(script_wait)
                        << " later; output '" << shell_->output() << "'";
    EXPECT_EQ(status->describe(), c.shell.describe());
    EXPECT_TRUE(expect_no_children_left()) << c.name;
    EXPECT_TRUE(test::udp_port_free(udp::default_port)) << c.name << ": port 6000 is still held";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TryScriptEndsOnPort6000,
    testing::Values(ending_case{"CtrlC", ending::interrupt, {true, 1, 0}},
                    ending_case{"CtrlD", ending::end_of_file, {true, 0, 0}},
                    ending_case{"TerminalClosed", ending::hang_up, {false, -1, SIGHUP}},
                    ending_case{"ScriptAloneTerminated", ending::terminate_script, {true, 128 + SIGTERM, 0}}),
    test::case_name{});

// ---------------------------------------------------------------- port taken

using TryScriptOnPort6000 = TryScriptTest;

// With port 6000 taken the script says why and starts no client, which
// would talk to whatever holds the port: a client would wait for input and
// keep the script running.
TEST_F(TryScriptOnPort6000, StartsNoClientWhenThePortIsTaken)
{
    int error = 0;
    const std::unique_ptr<test::udp_peer> holder = test::bind_fixed_port(udp::default_port, 3s, error);
    if (!holder)
        GTEST_SKIP() << "UDP port " << udp::default_port << " on 127.0.0.1 stayed busy for 3 s ("
                     << std::strerror(error) << ")";
    std::string why;
    ASSERT_FALSE(start_script(why).empty()) << why;
    const auto status = shell_->wait_exit(script_wait);
    ASSERT_TRUE(status) << "the script still runs " << test::describe_deadline(script_wait)
                        << " after start; output '" << shell_->output() << "'";
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    const std::string reason =
        "udp-echo-server: cannot bind 127.0.0.1 port 6000: " + std::string(std::strerror(EADDRINUSE));
    EXPECT_NE(shell_->output().find(reason), std::string::npos)
        << "expected '" << reason << "', got '" << shell_->output() << "'";
    EXPECT_NE(shell_->output().find("udp-client was not started"), std::string::npos) << shell_->output();
    EXPECT_EQ(shell_->output().find(ready_line), std::string::npos) << shell_->output();
    EXPECT_FALSE(holder->receive(0ms)) << "a datagram reached the program that holds the port";
    EXPECT_TRUE(expect_no_children_left());
}

}  // namespace
