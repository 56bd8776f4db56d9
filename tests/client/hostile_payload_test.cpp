// Datagrams that would steer a terminal, through the real executable: on a
// pseudo-terminal each shows inert, with its controls made visible, while
// through a pipe every payload stays byte for byte.

#include "case_names.hpp"
#include "child_process.hpp"
#include "client_with_peer.hpp"
#include "payloads.hpp"
#include "printable.hpp"
#include "terminal_controls.hpp"
#include "terminal_modes.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono_literals;

using test::payload_case;

// The client talking to a server on loopback, with its standard streams on
// a pseudo-terminal or on pipes; the server has its first line, so that it
// can answer.
class HostilePayload : public testing::TestWithParam<payload_case> {
protected:
    // Starts the client with its streams set up as on says and sends its
    // first line to the server.
    void start_client(test::stream_setup on)
    {
        session_ = std::make_unique<test::client_with_peer>(test::spawn_options{on, on, on});
        if (on == test::stream_setup::terminal) {
            // Without output processing the bytes read are the bytes written.
            std::string why;
            ASSERT_FALSE(test::set_canonical_mode(session_->client().input_fd(), why).empty()) << why;
        }
        ASSERT_TRUE(session_->introduce());
    }

    // Sends the row's payload to the client and waits until its trace line,
    // with text in place of the payload, is out; returns whether it came.
    // The wait ends early on the payload's raw bytes, which are shorter.
    testing::AssertionResult answer_shows(std::string_view text)
    {
        const std::string& payload = GetParam().payload;
        session_->answer(payload);
        const std::string sent = session_->introduction_trace();
        const std::uint16_t port = session_->server().port();
        const std::string expected = sent + test::trace("recv", port, text) + "\n";
        const std::string raw = sent + test::trace("recv", port, payload) + "\n";
        const auto complete = [&](const std::string& so_far) {
            return so_far.size() >= expected.size() || so_far == raw;
        };
        test::child_process& client = session_->client();
        if (client.wait_output(complete, 5s) && client.output() == expected)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "expected output " << test::quoted(expected) << " within " << test::describe_deadline(5s)
               << ", got " << test::quoted(client.output());
    }

    std::unique_ptr<test::client_with_peer> session_;
};

TEST_P(HostilePayload, ShowsInertOnTerminal)
{
    ASSERT_NO_FATAL_FAILURE(start_client(test::stream_setup::terminal));
    EXPECT_TRUE(answer_shows(GetParam().shown));
    const std::string& output = session_->client().output();
    const auto control = test::first_control(output, false);
    EXPECT_FALSE(control) << "the terminal got a control at byte " << control.value_or(0) << " of "
                          << test::quoted(output);
}

TEST_P(HostilePayload, PassesByteForByteThroughPipe)
{
    ASSERT_NO_FATAL_FAILURE(start_client(test::stream_setup::pipe));
    EXPECT_TRUE(answer_shows(GetParam().payload));
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostilePayload, testing::ValuesIn(test::hostile_payloads()),
                         test::case_name{});
INSTANTIATE_TEST_SUITE_P(Kept, HostilePayload, testing::ValuesIn(test::kept_payloads()), test::case_name{});

}  // namespace
