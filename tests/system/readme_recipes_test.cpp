// The command blocks that README shows for jobs on the loopback, taken from
// README itself and run as a person runs them: by a shell on a terminal,
// with both programs of this build on PATH, against the bundled echo server
// on 127.0.0.1 port 6000. A block shows the traces of a line sent there and
// of the server's answer, or, in the table of exact outputs, what its row
// says. Every case here has Port6000 in its name and takes that port's lock.

#include "case_names.hpp"
#include "child_process.hpp"
#include "echo_server_process.hpp"
#include "printable.hpp"
#include "programs.hpp"
#include "temporary_directory.hpp"
#include "terminal_modes.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include "limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The sections whose shell blocks run on the loopback as they stand.
const std::vector<std::string> recipe_sections = {"Common jobs", "Coming from nc"};

// How long one block may take: the longest `timeout` in README's blocks,
// and time for the shell and the programs to start.
constexpr auto block_wait = 10s;

// A section's heading as a case name: its letters and digits.
std::string name_of(const std::string& section)
{
    std::string name;
    for (const char c : section)
        if (std::isalnum(static_cast<unsigned char>(c)) != 0)
            name += c;
    return name;
}

// A block that reads no terminal and shows something other than the
// traces: what it prints on the terminal, then what the files that it
// writes hold, byte for byte.
struct exact_output : test::named_row {
    const char* marker;  // words that this block's command alone holds
    const char* shown;
    const char* tool;  // a program beyond the shell's and ours that it runs, or nullptr
};

const std::vector<exact_output> exact_outputs = {
    // An answer, an empty one and another, one line each.
    {"PayloadsAlone", "| awk '", "a\n\nb\n", nullptr},
    // The server's answer, without the line break, on socat's unconnected socket.
    {"SocatHearsTheSessionPort", "UDP4-DATAGRAM:", "hello", "socat"},
};

struct recipe {
    std::string name;                     // the section's words and the block's number in it
    std::string command;                  // the block's lines, as the shell reads them
    const exact_output* exact = nullptr;  // its row in exact_outputs, if it has one
};

// Shows a recipe by its name in listings and failure messages; its name is
// made from README, so it is no literal that test::named_row could take.
void PrintTo(const recipe& row, std::ostream* out)
{
    *out << row.name;
}

// The row of exact_outputs whose marker command holds; nullptr for none.
const exact_output* exact_output_of(const std::string& command)
{
    const auto row =
        std::find_if(exact_outputs.begin(), exact_outputs.end(), [&](const exact_output& candidate) {
            return command.find(candidate.marker) != std::string::npos;
        });
    return row != exact_outputs.end() ? &*row : nullptr;
}

// Every ```sh block in recipe_sections, in README's order.
std::vector<recipe> readme_recipes()
{
    std::ifstream readme(fs::path(UDP_CLIENT_SOURCE_DIR) / "README.md");
    std::vector<recipe> found;
    std::string section;
    int in_section = 0;
    bool in_block = false;
    for (std::string line; std::getline(readme, line);) {
        if (in_block) {
            if (line == "```") {
                in_block = false;
                // A block of exact output is named after its row.
                recipe& block = found.back();
                block.exact = exact_output_of(block.command);
                if (block.exact != nullptr)
                    block.name = name_of(section) + block.exact->name;
            } else {
                found.back().command += line + "\n";
            }
        } else if (line.rfind("## ", 0) == 0) {
            section = line.substr(3);
            in_section = 0;
        } else if (line == "```sh" && std::find(recipe_sections.begin(), recipe_sections.end(), section) !=
                                          recipe_sections.end()) {
            found.push_back({name_of(section) + std::to_string(++in_section), {}});
            in_block = true;
        }
    }
    return found;
}

// README has recipes to run in every one of its sections: a renamed
// heading or fence must not leave them untested.
TEST(ReadmeRecipesTest, EachSectionHoldsBlocksToRun)
{
    const std::vector<recipe> recipes = readme_recipes();
    for (const std::string& section : recipe_sections) {
        const std::string name = name_of(section);
        EXPECT_TRUE(std::any_of(recipes.begin(), recipes.end(),
                                [&](const recipe& r) { return r.name.rfind(name, 0) == 0; }))
            << "README.md has no ```sh block under '## " << section << "'";
    }
}

// Each row of exact outputs names one block: a block renamed or gone must
// not leave its row unused, nor one row stand for two blocks.
TEST(ReadmeRecipesTest, EachExactOutputNamesOneBlock)
{
    const std::vector<recipe> recipes = readme_recipes();
    for (const exact_output& row : exact_outputs) {
        const auto blocks = std::count_if(recipes.begin(), recipes.end(), [&](const recipe& r) {
            return r.command.find(row.marker) != std::string::npos;
        });
        EXPECT_EQ(blocks, 1) << "the row " << row.name << " is for the one block that holds '" << row.marker
                             << "'; README.md has " << blocks << " such blocks to run";
    }
}

// Whether a program named name is on PATH.
bool on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && access((fs::path(folder) / name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Everything that the files in folder hold, one after another.
std::string contents_of(const fs::path& folder)
{
    std::string all;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream file(entry.path());
        std::ostringstream text;
        text << file.rdbuf();
        all += text.str();
    }
    return all;
}

class ReadmeRecipeTest : public testing::TestWithParam<recipe> {
protected:
    void SetUp() override
    {
        if (const std::string why = test::user_run_skip(); !why.empty())
            GTEST_SKIP() << why;
        if (!test::udp_port_free(udp::default_port))
            GTEST_SKIP() << "UDP port " << udp::default_port << " on 127.0.0.1 is busy";
        ASSERT_FALSE(folder_.path().empty()) << "no scratch folder: " << std::strerror(errno);
        server_ = std::make_unique<test::child_process>(
            test::server_path(), std::vector<std::string>{"127.0.0.1", std::to_string(udp::default_port)});
        ASSERT_TRUE(server_->wait_error_contains(test::service_notice(udp::default_port), 5s))
            << "the echo server did not start: '" << server_->error() << "'";
    }

    test::temporary_directory folder_{"readme-recipe"};
    std::unique_ptr<test::child_process> server_;
};

// The block runs under `set -e`, as in a script, on a terminal where a
// person types one line and then ends input; a block of exact output is
// typed nothing. It ends with status 0, and unless it throws its output
// away, the terminal or a file that it wrote shows the line going to port
// 6000 and the server's answer, or exactly what its row says.
TEST_P(ReadmeRecipeTest, RunsAgainstTheBundledServer)
{
    const recipe& block = GetParam();
    if (block.exact != nullptr && block.exact->tool != nullptr && !on_path(block.exact->tool))
        GTEST_SKIP() << block.exact->tool << " is not installed (apt-get install -y " << block.exact->tool
                     << ")";
    const std::string programs = fs::path(test::client_path()).parent_path().string();
    const std::string script = "set -e\ncd '" + folder_.path().string() + "'\nPATH='" + programs +
                               "':\"$PATH\"\nexport PATH\n" + block.command;
    const test::spawn_options on_terminal{test::stream_setup::terminal, test::stream_setup::terminal,
                                          test::stream_setup::terminal};
    test::child_process shell("/bin/sh", {"-c", script}, on_terminal);
    std::string why;
    const std::string end_of_file = test::set_canonical_mode(shell.input_fd(), why);
    ASSERT_FALSE(end_of_file.empty()) << why;

    if (block.exact == nullptr) {
        shell.write_input("hello\n");
        // A block that reads the terminal answers the line; one that reads
        // its own input ends by itself.
        static_cast<void>(shell.wait_output(
            [&](const std::string& out) { return out.find("recv ") != std::string::npos; }, block_wait));
        if (shell.running())
            shell.write_input(end_of_file);
    }
    const auto status = shell.wait_exit(block_wait);
    ASSERT_TRUE(status) << "the block still runs " << test::describe_deadline(block_wait)
                        << " after its input ended:\n"
                        << block.command << "output so far: '" << shell.output() << "'";
    EXPECT_TRUE(status->exited && status->code == 0) << status->describe() << " from:\n"
                                                     << block.command << "output: '" << shell.output() << "'";
    const std::string shown = shell.output() + contents_of(folder_.path());
    if (block.exact != nullptr) {
        EXPECT_TRUE(shown == block.exact->shown)
            << block.command << "showed " << test::quoted(shown)
            << " on the terminal and in its files, expected " << test::quoted(block.exact->shown);
        return;
    }
    if (block.command.find("/dev/null") != std::string::npos)
        return;
    const std::string sent = "send " + std::to_string(udp::default_port) + " : ";
    EXPECT_NE(shown.find(sent), std::string::npos) << block.command << "showed '" << shown << "'";
    EXPECT_NE(shown.find("recv "), std::string::npos) << block.command << "showed '" << shown << "'";
}

INSTANTIATE_TEST_SUITE_P(Port6000, ReadmeRecipeTest, testing::ValuesIn(readme_recipes()), test::case_name{});

}  // namespace
