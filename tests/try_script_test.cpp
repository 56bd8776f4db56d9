// The script that README's first command runs to try the client against the
// echo server, taken from that command itself so that the two cannot drift
// apart, and run on a pseudo-terminal as a person runs it with the programs
// already built. It serves on port 6000, so every test here has Port6000 in
// its name and takes that port's lock.

#include "case_names.hpp"
#include "child_process.hpp"
#include "terminal_modes.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include "limits.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Table rows show by name in test listings and failure messages. GoogleTest
// finds PrintTo by argument-dependent lookup, which clang-tidy does not follow.
using test::PrintTo;  // NOLINT(misc-unused-using-decls)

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

// The processes whose parent is this one, by pid, zombies included.
std::vector<pid_t> list_children()
{
    std::vector<pid_t> children;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The command's name, in parentheses, may hold blanks; the state and
        // the parent's pid come after it.
        std::istringstream after_name(text.substr(text.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        if (after_name >> state >> parent && parent == getpid())
            children.push_back(std::stoi(name));
    }
    return children;
}

// Ends and reaps, by its pid, each process that this one still has as a
// child; returns them by pid and name, or an empty text when there was none.
std::string end_children()
{
    std::string ended;
    for (const pid_t pid : list_children()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        ended += " " + std::to_string(pid) + " (" + name + ")";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return ended;
}

// Fails when this process still has a child, naming each; they are ended,
// so that a failed test leaves nothing behind either.
testing::AssertionResult expect_no_children_left()
{
    const std::string left = end_children();
    if (left.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "processes left behind:" << left;
}

// The script from README's first command, run on a terminal of its own with
// the programs of this build; the test process is a child subreaper, so any
// process that the script leaves behind becomes its child.
class TryScriptTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        launch_ = readme_launch_step(why);
        ASSERT_FALSE(launch_.empty()) << why;
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
        ASSERT_TRUE(list_children().empty()) << "the test starts with children of its own";
    }

    // A test that stopped half-way leaves the script to be killed here, and
    // what it started to become children of this process.
    void TearDown() override
    {
        script_.reset();
        end_children();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Starts the script on a terminal in canonical mode; returns the
    // terminal's end-of-file character, or an empty text with the reason.
    std::string start_script(std::string& why)
    {
        const test::spawn_options on_terminal{test::stream_setup::terminal, test::stream_setup::terminal,
                                              test::stream_setup::terminal};
        const std::string programs = fs::path(test::client_path()).parent_path().string();
        script_ =
            std::make_unique<test::child_process>((fs::path(UDP_CLIENT_SOURCE_DIR) / launch_[0]).string(),
                                                  std::vector<std::string>{programs}, on_terminal);
        return test::set_canonical_mode(script_->input_fd(), why);
    }

    std::vector<std::string> launch_;
    std::unique_ptr<test::child_process> script_;
};

// ---------------------------------------------------------------- ending both

// How the session ends: as a person ends it, or by a signal for the script
// alone (kill, a supervisor), which it handles at once.
enum class ending { interrupt, end_of_file, hang_up, terminate_script };

struct ending_case {
    const char* name;
    ending how;
    bool exited;  // the script exits with status 0; else a signal ends it
    int signal;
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
    const bool ready = script_->wait_output(
        [](const std::string& out) {
            return out.find(ready_line) != std::string::npos ||
                   out.find("was not started") != std::string::npos;
        },
        script_wait);
    if (script_->output().find(std::strerror(EADDRINUSE)) != std::string::npos)
        GTEST_SKIP() << "another program took UDP port " << udp::default_port << ": " << script_->output();
    ASSERT_TRUE(ready && script_->output().find(ready_line) != std::string::npos)
        << "expected '" << ready_line << "' within " << test::describe_deadline(script_wait) << ", got '"
        << script_->output() << "'";

    script_->write_input("hello\n");
    const std::string sent = test::trace("send", udp::default_port, "hello\n");
    const auto answered = [&](const std::string& out) {
        const std::size_t at = out.find(sent);
        return at != std::string::npos && out.find(" : hello\n", at + sent.size()) != std::string::npos;
    };
    EXPECT_TRUE(script_->wait_output(answered, script_wait))
        << "expected '" << sent << "' and the echo server's answer, got '" << script_->output() << "'";

    termios modes{};
    ASSERT_EQ(tcgetattr(script_->input_fd(), &modes), 0) << std::strerror(errno);
    switch (c.how) {
    case ending::interrupt:
        script_->write_input(std::string(1, static_cast<char>(modes.c_cc[VINTR])));
        break;
    case ending::end_of_file:
        script_->write_input(end_of_file);
        break;
    case ending::hang_up:
        script_->close_input();
        script_->close_output();
        break;
    case ending::terminate_script:
        kill(script_->pid(), SIGTERM);
        break;
    }
    const auto status = script_->wait_exit(script_wait);
    ASSERT_TRUE(status) << c.name << ": the script still runs " << test::describe_deadline(script_wait)
                        << " later; output '" << script_->output() << "'";
    EXPECT_EQ(status->exited, c.exited) << status->describe();
    if (c.exited)
        EXPECT_EQ(status->code, 0) << status->describe();
    else
        EXPECT_EQ(status->signal, c.signal) << status->describe();
    EXPECT_TRUE(expect_no_children_left()) << c.name;
    EXPECT_TRUE(test::udp_port_free(udp::default_port)) << c.name << ": port 6000 is still held";
}

INSTANTIATE_TEST_SUITE_P(Endings, TryScriptEndsOnPort6000,
                         testing::Values(ending_case{"CtrlC", ending::interrupt, false, SIGINT},
                                         ending_case{"CtrlD", ending::end_of_file, true, 0},
                                         ending_case{"TerminalClosed", ending::hang_up, false, SIGHUP},
                                         ending_case{"ScriptAloneTerminated", ending::terminate_script, false,
                                                     SIGTERM}),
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
    const auto status = script_->wait_exit(script_wait);
    ASSERT_TRUE(status) << "the script still runs " << test::describe_deadline(script_wait)
                        << " after start; output '" << script_->output() << "'";
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    const std::string reason =
        "udp-echo-server: cannot bind 127.0.0.1 port 6000: " + std::string(std::strerror(EADDRINUSE));
    EXPECT_NE(script_->output().find(reason), std::string::npos)
        << "expected '" << reason << "', got '" << script_->output() << "'";
    EXPECT_NE(script_->output().find("udp-client was not started"), std::string::npos) << script_->output();
    EXPECT_EQ(script_->output().find(ready_line), std::string::npos) << script_->output();
    EXPECT_FALSE(holder->receive(0ms)) << "a datagram reached the program that holds the port";
    EXPECT_TRUE(expect_no_children_left());
}

}  // namespace
