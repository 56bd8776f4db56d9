// Datagrams at the client as fast as a sender can make them: the client
// keeps up or drops, but never dies, never prints half a line and never grows.

#include "client_with_peer.hpp"
#include "printable.hpp"
#include "programs.hpp"
#include "traces.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

constexpr int flood_count = 50'000;
constexpr int early_count = 1'000;

// The peak memory that a flood may add beyond what the first thousand
// datagrams took: a page or two of noise, far below one datagram per
// kilobyte of growth.
constexpr long memory_margin_kib = 64;

class FloodFaultTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_.introduce()); }

    // Sends count numbered datagrams from the server's socket, reading the
    // client's output as it goes so that the client never waits on it.
    void flood(int from, int count)
    {
        for (int i = from; i < from + count; ++i) {
            session_.answer("flood " + std::to_string(i));
            if (i % 256 == 0)
                (void)client_.running();
        }
    }

    // Sends a marker until the client prints it: then every datagram that the
    // client took before it is out. Returns whether the marker came through.
    bool wait_for_marker(std::string_view name)
    {
        const std::string line = prefix_ + std::string(name) + "\n";
        for (int attempt = 0; attempt < 50; ++attempt) {
            session_.answer(name);
            if (client_.wait_output_contains(line, 100ms))
                return true;
        }
        return false;
    }

    test::client_with_peer session_;
    test::udp_peer& server_ = session_.server();
    test::child_process& client_ = session_.client();
    const std::string prefix_ = test::trace("recv", server_.port());
};

// Every line of output is a whole receive trace, a flood datagram's in
// increasing order or a marker's; returns the first one that is not, or "".
std::string find_broken_line(std::string_view output, std::string_view prefix)
{
    long last = -1;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        if (end == std::string_view::npos)
            return "unfinished line " + test::quoted(output);
        const std::string_view line = output.substr(0, end);
        output.remove_prefix(end + 1);
        if (line.starts_with("send "))
            continue;
        if (!line.starts_with(prefix))
            return test::quoted(line);
        const std::string_view payload = line.substr(prefix.size());
        if (payload.starts_with("marker "))
            continue;
        if (!payload.starts_with("flood "))
            return test::quoted(line);
        const long number = std::stol(std::string(payload.substr(6)));
        if (number <= last)
            return test::quoted(line) + " after flood " + std::to_string(last);
        last = number;
    }
    return "";
}

TEST_F(FloodFaultTest, ClientSurvivesAndStillRelaysAfterward)
{
    flood(0, flood_count);
    ASSERT_TRUE(wait_for_marker("marker end"))
        << "the client printed no marker after the flood; "
        << (client_.running() ? "it is still running" : "it has ended");

    const std::string broken = find_broken_line(client_.output(), prefix_);
    EXPECT_EQ(broken, "") << "expected only whole receive traces in order, got " << broken;

    client_.write_input("after\n");
    std::optional<test::datagram> line;
    ASSERT_TRUE(test::receive_within(server_, 5s, line)) << "expected datagram 'after\\n' after the flood";
    EXPECT_EQ(line->bytes, "after\n");
    server_.send_to(line->from, "answer");
    EXPECT_TRUE(client_.wait_output_contains(prefix_ + "answer\n"))
        << "expected the answer after the flood; output ends '" << test::printable_tail(client_.output())
        << "'";
}

TEST_F(FloodFaultTest, PeakMemoryStaysFlat)
{
    if (const std::string why =
            test::emulation_skip(test::client_path(), test::emulation_gap::process_readings);
        !why.empty())
        GTEST_SKIP() << why;
    if (test::client_wrapped())
        GTEST_SKIP() << "the client runs under a wrapper, whose memory is not the client's";

    flood(0, early_count);
    ASSERT_TRUE(wait_for_marker("marker early")) << "the client printed no marker after " << early_count;
    const long early = client_.peak_resident_kib();
    ASSERT_GT(early, 0) << "no VmHWM for the client";

    flood(early_count, flood_count - early_count);
    ASSERT_TRUE(wait_for_marker("marker late")) << "the client printed no marker after " << flood_count;
    const long late = client_.peak_resident_kib();

    EXPECT_LE(late - early, memory_margin_kib)
        << "peak resident memory grew from " << early << " KiB after " << early_count << " datagrams to "
        << late << " KiB after " << flood_count;
}

}  // namespace
