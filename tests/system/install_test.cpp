// The installed program: `cmake --install` into a temporary prefix puts both
// executables and both manual pages where a user looks for them, and the
// installed client talks to the installed server.

#include "child_process.hpp"
#include "echo_server_process.hpp"
#include "temporary_directory.hpp"
#include "traces.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test installs the build tree afresh: SetUp runs the install step into the fixture's own
// prefix, and the bodies reach the result through installed(). A fatal failure in SetUp keeps the
// body from running, so the tests may assume a completed install. One checks files and
// permissions; the other runs both programs from the prefix, learns the session port from the
// client's first answer and expects the second line to go there.
constexpr auto install_deadline = std::chrono::seconds(60);

class InstallTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(prefix_.path().empty()) << "cannot make a temporary directory";
        // Standard error is merged into the output, so the failure message below also shows what
        // cmake complained about.
        test::child_process install(
            UDP_CLIENT_CMAKE_COMMAND,
            {"--install", UDP_CLIENT_BUILD_DIR, "--prefix", prefix_.path().string()},
            {.input = test::stream_setup::dev_null, .error = test::stream_setup::into_output});
        ASSERT_TRUE(test::exits_with(install, 0, install_deadline)) << "cmake --install; output:\n"
                                                                    << install.output();
    }

    // relative must not begin with a slash: operator/ would then drop the prefix and name a file
    // of the running system.
    [[nodiscard]] fs::path installed(const char* relative) const { return prefix_.path() / relative; }

private:
    test::temporary_directory prefix_{"udp-client-install"};
};

// A manual page, compressed or not, as man(1) finds either.
bool has_manual_page(const fs::path& directory, const std::string& page)
{
    // The suffix is appended to the whole name, so udp-client.1 is also sought as udp-client.1.gz.
    return fs::is_regular_file(directory / page) || fs::is_regular_file(directory / (page + ".gz"));
}

TEST_F(InstallTest, PutsExecutablesInBinAndManualPagesInManOne)
{
    // The script that tries both goes with their documentation.
    for (const char* program :
         {"bin/udp-client", "bin/udp-echo-server", "share/doc/udp-client/examples/try-udp-client"}) {
        const fs::path path = installed(program);
        EXPECT_TRUE(fs::is_regular_file(path)) << "expected " << path << " after cmake --install";
        std::error_code error;
        const fs::perms permissions = fs::status(path, error).permissions();
        // Only the bit for others counts: mode 0755 passes, 0750 does not.
        EXPECT_NE(permissions & fs::perms::others_exec, fs::perms::none)
            << path << " is not executable by everyone";
    }
    const fs::path man1 = installed("share/man/man1");
    for (const char* page : {"udp-client.1", "udp-echo-server.1"})
        EXPECT_TRUE(has_manual_page(man1, page))
            << "expected " << (man1 / page) << "[.gz] after cmake --install";
}

TEST_F(InstallTest, InstalledClientFollowsInstalledServerToItsSessionPort)
{
    // Declared before the client, so it is destroyed after it and outlives the whole exchange.
    const test::echo_server_process server(installed("bin/udp-echo-server").string());
    ASSERT_TRUE(server.started()) << server.failure();
    const std::string port = std::to_string(server.port());

    test::child_process client(installed("bin/udp-client").string(), {"127.0.0.1", port});
    client.write_input("first\n");
    const std::string first_sent = test::trace("send", port, "first\n");
    ASSERT_TRUE(client.wait_output([&](const std::string& out) {
        // The answer may arrive in pieces; requiring a final line break after "recv " has appeared
        // keeps the code below from cutting up half a line.
        return out.find(first_sent) == 0 && out.find("recv ") != std::string::npos && out.back() == '\n';
    })) << "expected '"
        << first_sent << "' and the server's answer, got '" << client.output() << "'";

    // The answer comes from the session's own port, and the next line goes there.
    const std::string answer = client.output().substr(first_sent.size());
    const std::string::size_type colon = answer.find(" : ");
    ASSERT_EQ(answer.rfind("recv ", 0), 0U) << "unexpected output '" << client.output() << "'";
    ASSERT_NE(colon, std::string::npos) << "unexpected output '" << client.output() << "'";
    // "recv " takes 5 characters: in "recv 40000 : first" the separator stands at 10, so 5
    // characters from position 5 give "40000".
    const std::string session_port = answer.substr(5, colon - 5);
    EXPECT_EQ(answer, test::trace("recv", session_port, "first\n"));
    EXPECT_NE(session_port, port) << "the server answered from its service port";

    client.write_input("second\n");
    const std::string expected = first_sent + answer + test::trace("send", session_port, "second\n") +
                                 test::trace("recv", session_port, "second\n");
    // Waiting for length rather than content lets wrong text of full length end the wait at once;
    // the exact comparison below then reports it.
    EXPECT_TRUE(client.wait_output([&](const std::string& out) { return out.size() >= expected.size(); }))
        << "expected '" << expected << "', got '" << client.output() << "'";
    EXPECT_EQ(client.output(), expected);
    EXPECT_EQ(client.error(), "");
}

}  // namespace
