// The client over a real link slower than its input: two network namespaces
// joined by a veth pair, with a token bucket on the client's end. The input
// outruns the link, the socket's send buffer fills, and the client must wait
// for it to drain: every line arrives, in order, and the client sleeps
// rather than spins meanwhile.

#include "child_process.hpp"
#include "network_namespace.hpp"
#include "printable.hpp"
#include "programs.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A test that writes into the client's input must not die of SIGPIPE when
// the client has already gone; the failure shows in what arrives.
const auto* const broken_pipes = ::testing::AddGlobalTestEnvironment(new test::broken_pipes_ignored);

// About 3 MB over a 10 Mbit/s link: some 2.5 s on the link, while the
// socket's send buffer holds about a hundred such lines.
constexpr int line_count = 3'000;
constexpr std::size_t line_length = 1'000;

// A waiting client uses next to no processor time, one that spins all of it;
// the bound lies far from both.
constexpr double spinning_share = 0.5;

// Line i: its number, padding, and the line break, line_length bytes in all.
std::string numbered_line(int index)
{
    std::string line = std::to_string(index) + " ";
    line.resize(line_length - 1, 'x');
    return line + "\n";
}

// The addresses of the link's two ends, inside its namespaces alone.
constexpr const char* client_address = "10.77.0.1";
constexpr const char* server_address = "10.77.0.2";

// Two namespaces of the test's own, the client's and the server's, joined by
// a veth pair with a token bucket on the client's end, and a server socket in
// the server's. Both go, with the pair, when it goes.
struct slow_link {
    test::network_namespace client_side{"slow-client"};
    test::network_namespace server_side{"slow-server"};
    std::unique_ptr<test::udp_peer> server;

    // Joins the namespaces, shapes the client's end and opens the server's
    // socket; returns why it could not, or an empty text.
    std::string set_up()
    {
        for (const test::network_namespace* side : {&client_side, &server_side}) {
            if (!side->made())
                return side->failure();
        }
        std::string why;
        std::string client_end;
        if (!test::join_with_veth(client_side, {std::string(client_address) + "/24"}, server_side,
                                  {std::string(server_address) + "/24"}, why, &client_end))
            return why;
        if (!client_side.run_tc({"qdisc", "add", "dev", client_end, "root", "tbf", "rate", "10mbit", "burst",
                                 "16kb", "limit", "1mb"}))
            return client_side.failure();
        try {
            if (!server_side.run_inside([this] {
                    server = std::make_unique<test::udp_peer>(server_address, test::large_receive_buffer);
                }))
                return server_side.failure();
        } catch (const test::bind_error& failure) {
            return failure.what();
        }
        return {};
    }
};

// Writes text to fd, a descriptor of its own, and closes it, which is the
// end of input for the client; stops early when the client has gone.
void write_and_close(int fd, const std::string& text)
{
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t count = write(fd, rest.data(), rest.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
    close(fd);
}

TEST(SlowLinkTest, EveryLineArrivesInOrderWhileClientSleeps)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces and a veth pair need root";
    slow_link link;
    if (const std::string why = link.set_up(); !why.empty()) {
        if (test::root_setup_must_work())
            FAIL() << "cannot set up the slow link: " << why;
        GTEST_SKIP() << "cannot set up the slow link: " << why;
    }
    ASSERT_TRUE(link.server);
    test::udp_peer& server = *link.server;

    std::string input;
    for (int i = 0; i < line_count; ++i)
        input += numbered_line(i);

    // The writer is declared first, so that it is joined last: the client is
    // killed before, and a write blocked on its full input then fails.
    std::jthread writer;
    test::child_process client(
        test::client_path(), {server_address, std::to_string(server.port())},
        {.output = test::stream_setup::dev_null, .outer = link.client_side.exec_words()});
    const int input_fd = fcntl(client.input_fd(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(input_fd, 0);
    client.close_input();
    writer = std::jthread([input_fd, &input] { write_and_close(input_fd, input); });

    // Processor time is counted from the first line's arrival to the last's,
    // so that the start of a client under a wrapper stays out.
    std::optional<test::datagram> got;
    ASSERT_TRUE(test::receive_within(server, 10s, got))
        << "expected the first line; client's error output: " << test::error_so_far(client);
    ASSERT_EQ(got->bytes, numbered_line(0));
    const test::processor_reading at_first_line = test::read_processor(client);
    for (int i = 1; i < line_count; ++i) {
        ASSERT_TRUE(test::receive_within(server, 5s, got))
            << "expected line " << i << " of " << line_count
            << "; client's error output: " << test::error_so_far(client);
        ASSERT_EQ(got->bytes, numbered_line(i)) << "line " << i << " (a loss, a duplicate or a swap)";
    }
    // An emulator's processor time is its own, not the client's.
    if (test::emulation_skip(test::client_path(), test::emulation_gap::process_readings).empty()) {
        EXPECT_TRUE(test::stays_idle(client, at_first_line, spinning_share))
            << "while the client waited for the link";
    }

    EXPECT_FALSE(server.receive(200ms)) << "expected nothing after the last line";
    EXPECT_TRUE(client.running()) << "a client whose piped input ended goes on relaying";
    EXPECT_EQ(client.error(), "");
}

}  // namespace
