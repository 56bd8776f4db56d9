// Datagrams that would steer a terminal, through the real executable: on a
// pseudo-terminal each shows inert, with its controls made visible, while
// through a pipe every payload stays byte for byte.

#include "case_names.hpp"
#include "child_process.hpp"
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

// Table rows show by name in test listings and failure messages. GoogleTest
// finds PrintTo by argument-dependent lookup, which clang-tidy does not follow.
using test::PrintTo;  // NOLINT(misc-unused-using-decls)

using namespace std::chrono_literals;

struct payload_case {
    const char* name;
    std::string payload;
    std::string shown;  // what a terminal is given in its place
};

// The client talking to a server on loopback, with its standard streams on
// a pseudo-terminal or on pipes; the server has its first line, so that it
// can answer.
class HostilePayload : public testing::TestWithParam<payload_case> {
protected:
    // Starts the client with its streams set up as on says and sends its
    // first line to the server.
    void start_client(test::stream_setup on)
    {
        client_ = std::make_unique<test::child_process>(
            test::client_path(), std::vector<std::string>{"127.0.0.1", std::to_string(server_.port())},
            test::spawn_options{on, on, on});
        if (on == test::stream_setup::terminal) {
            // Without output processing the bytes read are the bytes written.
            std::string why;
            ASSERT_FALSE(test::set_canonical_mode(client_->input_fd(), why).empty()) << why;
        }
        client_->write_input("hello\n");
        ASSERT_TRUE(test::receive_within(server_, 5s, first_))
            << "expected datagram 'hello\\n'; output " << test::quoted(client_->output());
    }

    // Sends the row's payload to the client and waits until its trace line,
    // with text in place of the payload, is out; returns whether it came.
    // The wait ends early on the payload's raw bytes, which are shorter.
    testing::AssertionResult answer_shows(std::string_view text)
    {
        const std::string& payload = GetParam().payload;
        server_.send_to(first_->from, payload);
        const std::string sent = test::trace("send", server_.port(), "hello\n");
        const std::string expected = sent + test::trace("recv", server_.port(), text) + "\n";
        const std::string raw = sent + test::trace("recv", server_.port(), payload) + "\n";
        const auto complete = [&](const std::string& so_far) {
            return so_far.size() >= expected.size() || so_far == raw;
        };
        if (client_->wait_output(complete, 5s) && client_->output() == expected)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "expected output " << test::quoted(expected) << " within " << test::describe_deadline(5s)
               << ", got " << test::quoted(client_->output());
    }

    test::udp_peer server_;
    std::unique_ptr<test::child_process> client_;
    std::optional<test::datagram> first_;
};

TEST_P(HostilePayload, ShowsInertOnTerminal)
{
    ASSERT_NO_FATAL_FAILURE(start_client(test::stream_setup::terminal));
    EXPECT_TRUE(answer_shows(GetParam().shown));
    const auto control = test::first_control(client_->output(), false);
    EXPECT_FALSE(control) << "the terminal got a control at byte " << control.value_or(0) << " of "
                          << test::quoted(client_->output());
}

TEST_P(HostilePayload, PassesByteForByteThroughPipe)
{
    ASSERT_NO_FATAL_FAILURE(start_client(test::stream_setup::pipe));
    EXPECT_TRUE(answer_shows(GetParam().payload));
}

// One row for each way that a datagram could steer a terminal: clear it and
// write in its place, set its title, write or read the clipboard, make it
// answer as if typed, overwrite the trace, ring, back up, switch character
// sets, or start a control sequence with one C1 byte.
INSTANTIATE_TEST_SUITE_P(
    Hostile, HostilePayload,
    testing::Values(payload_case{"CsiClear", "\x1b[2J\x1b[Hall good", "^[[2J^[[Hall good"},
                    payload_case{"OscTitle", "\x1b]0;PWNED\a", "^[]0;PWNED^G"},
                    payload_case{"OscClipboardSet", "\x1b]52;c;aGk=\a", "^[]52;c;aGk=^G"},
                    payload_case{"OscClipboardQuery", "\x1b]52;c;?\a", "^[]52;c;?^G"},
                    payload_case{"DeviceStatusReport", "\x1b[6n", "^[[6n"},
                    payload_case{"DeviceAttributes", "\x1b[c", "^[[c"},
                    payload_case{"IdentifyTerminal", "\x1bZ", "^[Z"},
                    payload_case{"DcsString", "\x1bP$q\"p\x1b\\", "^[P$q\"p^[\\"},
                    payload_case{"CarriageReturnOverwrite", "x\rrecv 6000 : all good",
                                 "x^Mrecv 6000 : all good"},
                    payload_case{"BellAndBackspace", "ding\a\b\b\b\bdong", "ding^G^H^H^H^Hdong"},
                    payload_case{"ShiftOutShiftInVerticalTabFormFeed",
                                 "a\x0e"
                                 "b\x0f"
                                 "c\vd\fe",
                                 "a^Nb^Oc^Kd^Le"},
                    payload_case{"RawCsiByte",
                                 "\x9b"
                                 "2J",
                                 "\\x9b2J"},
                    payload_case{"EncodedCsi",
                                 "\xc2\x9b"
                                 "2J",
                                 "\\u009b2J"},
                    payload_case{"Delete", "abc\x7f", "abc^?"}),
    test::case_name{});

// Text that a terminal shows as it is, and the line ending of most text
// services, are kept on a terminal too.
INSTANTIATE_TEST_SUITE_P(Kept, HostilePayload,
                         testing::Values(payload_case{"Utf8Text", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
                                                      "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
                                         payload_case{"Tab", "name\tvalue", "name\tvalue"},
                                         payload_case{"CrLfEnding", "Tue Dec 22 10:00:00 2026\r\n",
                                                      "Tue Dec 22 10:00:00 2026\r\n"}),
                         test::case_name{});

}  // namespace
