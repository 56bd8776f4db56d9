// The script that README's first command runs to try the client against the
// echo server, taken from that command itself so that the two cannot drift
// apart, and run with the programs already built as a person runs it: by an
// interactive shell on a pseudo-terminal. Without a port it serves on 6000,
// so a test that runs it so has Port6000 in its name and takes that port's
// lock; the others give it a port that the system picked.

#include "case_names.hpp"
#include "child_process.hpp"
#include "echo_server_process.hpp"
#include "ports.hpp"
#include "proc_readings.hpp"
#include "programs.hpp"
#include "subreaper.hpp"
#include "terminal_modes.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto script_wait = 5s;
constexpr int start_attempts = 3;  // another process may take a free port before the server binds it
constexpr const char* refusal = "udp-client was not started";
constexpr const char* fallback_prefix = "try-udp-client: to try another port, run: ";

// The script's line once both programs are ready on port.
std::string ready_line(std::uint16_t port)
{
    return "Ready: udp-echo-server answers on 127.0.0.1 port " + std::to_string(port) + ".";
}

// The script's suggestion when port cannot be served: 1000 above it, or
// 1000 below near the top of the range.
unsigned fallback_port(std::uint16_t port)
{
    constexpr unsigned step = 1000;
    return port + step <= 65535U ? port + step : port - step;
}

// The line of output that starts with prefix, without it and the
// terminal's line ending; empty when there is none.
std::string line_after(const std::string& output, const std::string& prefix)
{
    const std::size_t start = output.find(prefix);
    if (start == std::string::npos)
        return {};
    const std::size_t from = start + prefix.size();
    std::string line = output.substr(from, output.find('\n', from) - from);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The words of command as the shell reads them, quotes removed; empty,
// with the reason in why, when the shell cannot read it.
std::vector<std::string> shell_words(const std::string& command, std::string& why)
{
    test::child_process shell("/bin/sh",
                              {"-c", "eval \"set -- $1\" && printf '%s\\n' \"$@\"", "sh", command});
    if (const testing::AssertionResult read = test::exits_with(shell, 0, script_wait); !read) {
        why = "sh cannot read '" + command + "': " + read.message();
        return {};
    }
    std::vector<std::string> words;
    std::istringstream lines(shell.output());
    for (std::string word; std::getline(lines, word);)
        words.push_back(word);
    return words;
}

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

// The script from README's first command, with the programs of this build,
// run as a person runs it: by an interactive shell on a terminal, as a job
// in a process group of its own, which the terminal's signals reach and the
// shell's do not. The test process is a child subreaper, so any process that
// the script leaves behind becomes its child.
class TryScriptTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = test::user_run_skip(); !why.empty())
            GTEST_SKIP() << "the script runs the programs as a user does: " << why;
        std::string why;
        launch_ = readme_launch_step(why);
        ASSERT_FALSE(launch_.empty()) << why;
        ASSERT_TRUE(test::become_subreaper());
    }

    // A test that stopped half-way leaves the script to be killed here, and
    // what it started to become children of this process.
    void TearDown() override
    {
        shell_.reset();
        test::stop_being_subreaper();
    }

    // The directory of both programs, as the script's DIR.
    static std::string programs_dir() { return fs::path(test::client_path()).parent_path().string(); }
    // The script, by the path that README's first command gives it.
    [[nodiscard]] std::string script_path() const
    {
        return (fs::path(UDP_CLIENT_SOURCE_DIR) / launch_[0]).string();
    }

    // Starts the shell and the script with arguments (DIR by default) on a
    // terminal in canonical mode, with directory first on PATH when named;
    // returns the terminal's end-of-file character, or an empty text with
    // the reason. The shell's status is the script's, 128 and the signal's
    // number when a signal ended it; the shell keeps no history.
    std::string start_script(std::string& why, const std::vector<std::string>& arguments = {programs_dir()},
                             const std::string& directory_on_path = {})
    {
        test::spawn_options options{test::stream_setup::terminal, test::stream_setup::terminal,
                                    test::stream_setup::terminal};
        if (!directory_on_path.empty()) {
            const char* path = std::getenv("PATH");
            options.outer = {"env", "PATH=" + directory_on_path + ":" + (path != nullptr ? path : "")};
        }
        options.outer.insert(options.outer.end(), {"bash", "--norc", "--noprofile", "-i", "-c",
                                                   "unset HISTFILE; \"$0\" \"$@\"; status=$?; exit $status"});
        shell_ = std::make_unique<test::child_process>(script_path(), arguments, options);
        return test::set_canonical_mode(shell_->input_fd(), why);
    }

    // Waits until the script says that both programs are ready on port, or
    // that it started no client; true when it is ready.
    bool wait_ready(std::uint16_t port)
    {
        const std::string ready = ready_line(port);
        shell_->wait_output(
            [&](const std::string& out) {
                return out.find(ready) != std::string::npos || out.find(refusal) != std::string::npos;
            },
            script_wait);
        return shell_->output().find(ready) != std::string::npos;
    }

    // Types a line and waits for its trace to port and the echo server's
    // answer.
    testing::AssertionResult exchange_line(std::uint16_t port)
    {
        shell_->write_input("hello\n");
        const std::string sent = test::trace("send", port, "hello\n");
        const auto answered = [&](const std::string& out) {
            const std::size_t at = out.find(sent);
            return at != std::string::npos && out.find(" : hello\n", at + sent.size()) != std::string::npos;
        };
        if (shell_->wait_output(answered, script_wait))
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "expected '" << sent << "' and the echo server's answer, got '" << shell_->output() << "'";
    }

    // With port held by another program, the script ends with status 1: it
    // gives the server's reason, starts no client (which would wait for
    // input and keep the script running, or send to the holder), and prints
    // the command for another port, which the shell reads back as this
    // script, dir and the suggested port.
    void expect_refusal(test::udp_peer& holder, const std::string& dir)
    {
        ASSERT_TRUE(test::exits_with(*shell_, 1, script_wait)) << "the script, after start";
        const std::string reason = "udp-echo-server: cannot bind 127.0.0.1 port " +
                                   std::to_string(holder.port()) + ": " + std::strerror(EADDRINUSE);
        EXPECT_NE(shell_->output().find(reason), std::string::npos)
            << "expected '" << reason << "', got '" << shell_->output() << "'";
        EXPECT_NE(shell_->output().find(refusal), std::string::npos) << shell_->output();
        EXPECT_EQ(shell_->output().find("Ready:"), std::string::npos) << shell_->output();
        EXPECT_FALSE(holder.receive(0ms)) << "a datagram reached the program that holds the port";

        const std::string command = line_after(shell_->output(), fallback_prefix);
        ASSERT_FALSE(command.empty()) << "expected a line that starts with '" << fallback_prefix << "', got '"
                                      << shell_->output() << "'";
        std::string why;
        const std::vector<std::string> words = shell_words(command, why);
        ASSERT_FALSE(words.empty()) << why;
        EXPECT_EQ(words, (std::vector<std::string>{script_path(), dir,
                                                   std::to_string(fallback_port(holder.port()))}))
            << "the command '" << command << "'";
        EXPECT_TRUE(test::no_children_left()) << "after the script ended";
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

struct ending_case : test::named_row {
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
    const std::uint16_t port = test::default_port();
    if (!test::udp_port_free(port))
        GTEST_SKIP() << "UDP port " << port << " is held by another program";
    std::string why;
    const std::string end_of_file = start_script(why);
    ASSERT_FALSE(end_of_file.empty()) << why;
    const bool ready = wait_ready(port);
    if (shell_->output().find(std::strerror(EADDRINUSE)) != std::string::npos)
        GTEST_SKIP() << "another program took UDP port " << port << ": " << shell_->output();
    ASSERT_TRUE(ready) << "expected '" << ready_line(port) << "' within "
                       << test::describe_deadline(script_wait) << ", got '" << shell_->output() << "'";

    const pid_t script = find_script(script_wait);
    ASSERT_GT(script, 0) << "the shell started no job within " << test::describe_deadline(script_wait);
    EXPECT_TRUE(exchange_line(port));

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
    EXPECT_TRUE(test::ends_as(*shell_, c.shell, script_wait)) << c.name << ": the shell";
    EXPECT_TRUE(test::no_children_left()) << c.name << ", after the script ended";
    EXPECT_TRUE(test::udp_port_free(port)) << c.name << ": port " << port << " is still held";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TryScriptEndsOnPort6000,
    testing::Values(ending_case{"CtrlC", ending::interrupt, {true, 1, 0}},
                    ending_case{"CtrlD", ending::end_of_file, {true, 0, 0}},
                    ending_case{"TerminalClosed", ending::hang_up, {false, -1, SIGHUP}},
                    ending_case{"ScriptAloneTerminated", ending::terminate_script, {true, 128 + SIGTERM, 0}}),
    test::case_name{});

// ---------------------------------------------------------------- a port of one's choice

using TryScriptOnGivenPort = TryScriptTest;

// Both programs use the port given after DIR: the script says so, and the
// client's first line goes there.
TEST_F(TryScriptOnGivenPort, ServesTheSessionThere)
{
    std::uint16_t port = 0;
    std::string end_of_file;
    bool ready = false;
    for (int attempt = 0; attempt < start_attempts && !ready; ++attempt) {
        port = test::find_free_port();
        ASSERT_NE(port, 0) << "no free UDP port on 127.0.0.1";
        std::string why;
        end_of_file = start_script(why, {programs_dir(), std::to_string(port)});
        ASSERT_FALSE(end_of_file.empty()) << why;
        ready = wait_ready(port);
        if (!ready && shell_->output().find(std::strerror(EADDRINUSE)) == std::string::npos)
            break;
    }
    ASSERT_TRUE(ready) << "expected '" << ready_line(port) << "' within "
                       << test::describe_deadline(script_wait) << ", got '" << shell_->output() << "'";
    EXPECT_TRUE(exchange_line(port));
    shell_->write_input(end_of_file);
    ASSERT_TRUE(test::exits_with(*shell_, 0, script_wait)) << "the script, after Ctrl-D";
    EXPECT_TRUE(test::no_children_left()) << "after the script ended";
    EXPECT_TRUE(test::udp_port_free(port)) << "port " << port << " is still held";
}

// ---------------------------------------------------------------- port taken

// Where the script finds the programs: in DIR, or on PATH when DIR is
// empty, which the suggested command must then keep as an empty word.
struct taken_case : test::named_row {
    bool programs_on_path;
};

class TryScriptOnTakenPort : public TryScriptTest, public testing::WithParamInterface<taken_case> {};

TEST_P(TryScriptOnTakenPort, StartsNoClientAndSuggestsAnotherPort)
{
    const taken_case& c = GetParam();
    test::udp_peer holder;
    const std::string dir = c.programs_on_path ? "" : programs_dir();
    std::string why;
    ASSERT_FALSE(
        start_script(why, {dir, std::to_string(holder.port())}, c.programs_on_path ? programs_dir() : "")
            .empty())
        << why;
    expect_refusal(holder, dir);
}

INSTANTIATE_TEST_SUITE_P(Finding, TryScriptOnTakenPort,
                         testing::Values(taken_case{"InDir", false}, taken_case{"OnPathWithEmptyDir", true}),
                         test::case_name{});

using TryScriptOnPort6000 = TryScriptTest;

// The default port, taken: the suggestion is port 7000.
TEST_F(TryScriptOnPort6000, StartsNoClientWhenThePortIsTaken)
{
    int error = 0;
    const std::uint16_t port = test::default_port();
    const std::unique_ptr<test::udp_peer> holder = test::bind_fixed_port(port, 3s, error);
    if (!holder)
        GTEST_SKIP() << "UDP port " << port << " on 127.0.0.1 stayed busy for 3 s (" << std::strerror(error)
                     << ")";
    std::string why;
    ASSERT_FALSE(start_script(why).empty()) << why;
    expect_refusal(*holder, programs_dir());
}

// ---------------------------------------------------------------- not a terminal

// Standard input that is not a terminal: the session is typed, so the
// script refuses at once with one line and status 2, before it starts
// anything. A pipe kept open would otherwise hold it forever, as nothing
// ends a client whose input is a pipe.
struct input_case : test::named_row {
    test::stream_setup input;
};

class TryScriptInput : public TryScriptTest, public testing::WithParamInterface<input_case> {};

TEST_P(TryScriptInput, RefusedWhenNotATerminal)
{
    const input_case& c = GetParam();
    // A port that is held, so that a server started in spite of the
    // refusal would say so.
    test::udp_peer holder;
    test::spawn_options options{c.input, test::stream_setup::pipe, test::stream_setup::pipe};
    test::child_process script(script_path(), {programs_dir(), std::to_string(holder.port())}, options);
    ASSERT_TRUE(test::exits_with(script, 2, script_wait)) << c.name << ": the script, after start";
    EXPECT_EQ(script.output(), "");
    EXPECT_EQ(std::count(script.error().begin(), script.error().end(), '\n'), 1) << script.error();
    EXPECT_NE(script.error().find("try-udp-client: standard input is not a terminal; "), std::string::npos)
        << script.error();
    EXPECT_NE(script.error().find("run udp-client itself"), std::string::npos) << script.error();
    EXPECT_TRUE(test::no_children_left()) << "after the script ended";
}

INSTANTIATE_TEST_SUITE_P(Inputs, TryScriptInput,
                         testing::Values(input_case{"OpenPipe", test::stream_setup::pipe},
                                         input_case{"DevNull", test::stream_setup::dev_null}),
                         test::case_name{});

}  // namespace
