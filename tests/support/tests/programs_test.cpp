// The programs under test as the environment names them: which build runs,
// under which wrapper and outer commands, and whether it is emulated.

#include "case_names.hpp"
#include "programs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::array<const char*, 4> variables{"UDP_CLIENT_TEST_CLIENT_PATH", "UDP_CLIENT_TEST_SERVER_PATH",
                                               "UDP_CLIENT_TEST_WRAPPER", "UDP_CLIENT_TEST_SERVER_WRAPPER"};

// Each case sets the variables that it names and leaves the others unset;
// what the runner had set is given back after it.
class ProgramsEnvironment : public testing::Test {
protected:
    void SetUp() override
    {
        for (std::size_t i = 0; i < variables.size(); ++i) {
            if (const char* value = std::getenv(variables[i]))
                saved_[i] = value;
            unsetenv(variables[i]);
        }
    }
    void TearDown() override
    {
        for (std::size_t i = 0; i < variables.size(); ++i) {
            if (saved_[i])
                setenv(variables[i], saved_[i]->c_str(), 1);
            else
                unsetenv(variables[i]);
        }
    }

private:
    std::array<std::optional<std::string>, variables.size()> saved_{};
};

enum class program { client, server, other };

struct command_case : test::named_row {
    const char* client_wrapper;  // nullptr: unset
    const char* server_wrapper;
    program which;
    std::vector<std::string> outer;
    std::vector<std::string> expected;  // before the program's path and its argument
};

class ProgramsCommandTest : public ProgramsEnvironment, public testing::WithParamInterface<command_case> {};

// The outer commands come first, the program's own wrapper next to it; only
// the client and the server have wrappers, each its own.
TEST_P(ProgramsCommandTest, PutsOuterCommandsThenTheProgramsWrapperBeforeIt)
{
    const command_case& row = GetParam();
    if (row.client_wrapper != nullptr)
        setenv("UDP_CLIENT_TEST_WRAPPER", row.client_wrapper, 1);
    if (row.server_wrapper != nullptr)
        setenv("UDP_CLIENT_TEST_SERVER_WRAPPER", row.server_wrapper, 1);
    const std::string path = row.which == program::client   ? test::client_path()
                             : row.which == program::server ? test::server_path()
                                                            : "/usr/bin/cmake";
    std::vector<std::string> expected = row.expected;
    expected.push_back(path);
    expected.emplace_back("argument");
    EXPECT_EQ(test::command_words(path, {"argument"}, row.outer), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Wrappers, ProgramsCommandTest,
    testing::Values(
        command_case{"NoneSet", nullptr, nullptr, program::client, {}, {}},
        command_case{"ClientWrapper",
                     "valgrind  -q\t--log-file=x",
                     nullptr,
                     program::client,
                     {},
                     {"valgrind", "-q", "--log-file=x"}},
        command_case{"ClientWrapperNotOnServer", "valgrind -q", nullptr, program::server, {}, {}},
        command_case{"ServerWrapper",
                     "valgrind -q",
                     "qemu-s390x -L /usr/s390x-linux-gnu",
                     program::server,
                     {},
                     {"qemu-s390x", "-L", "/usr/s390x-linux-gnu"}},
        command_case{
            "NoWrapperOnOtherPrograms", "valgrind", "valgrind", program::other, {"strace"}, {"strace"}},
        command_case{"OuterBeforeWrapper",
                     "qemu-s390x -L /usr/s390x-linux-gnu",
                     nullptr,
                     program::client,
                     {"ip", "netns", "exec", "test"},
                     {"ip", "netns", "exec", "test", "qemu-s390x", "-L", "/usr/s390x-linux-gnu"}}),
    test::case_name{});

TEST_F(ProgramsEnvironment, PathsComeFromTheEnvironmentWhenSet)
{
    const std::string built_server = test::server_path();
    setenv("UDP_CLIENT_TEST_CLIENT_PATH", "/opt/other/udp-client", 1);
    setenv("UDP_CLIENT_TEST_SERVER_PATH", "", 1);
    EXPECT_EQ(test::client_path(), "/opt/other/udp-client");
    EXPECT_EQ(test::server_path(), built_server) << "an empty path names the built server";
}

struct emulation_case : test::named_row {
    const char* wrapper;  // the client's; nullptr: unset
    bool emulated;
    bool under_tool;
};

class ProgramsEmulationTest : public ProgramsEnvironment,
                              public testing::WithParamInterface<emulation_case> {};

// An emulator is told by its command's file name; any other wrapper is a tool.
TEST_P(ProgramsEmulationTest, TellsAnEmulatorFromATool)
{
    const emulation_case& row = GetParam();
    if (row.wrapper != nullptr)
        setenv("UDP_CLIENT_TEST_WRAPPER", row.wrapper, 1);
    EXPECT_EQ(test::emulated(test::client_path()), row.emulated);
    EXPECT_EQ(test::under_tool(test::client_path()), row.under_tool);
    EXPECT_FALSE(test::emulated(test::server_path())) << "the server has no wrapper";
    const std::string why = test::emulation_skip(test::client_path(), test::emulation_gap::packet_info);
    EXPECT_EQ(!why.empty(), row.emulated) << "reason '" << why << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Wrappers, ProgramsEmulationTest,
    testing::Values(emulation_case{"None", nullptr, false, false}, emulation_case{"Blank", " ", false, false},
                    emulation_case{"Valgrind", "valgrind -q", false, true},
                    emulation_case{"Qemu", "qemu-s390x -L /usr/s390x-linux-gnu", true, false},
                    emulation_case{"QemuByPath", "/usr/bin/qemu-s390x", true, false}),
    test::case_name{});

}  // namespace
