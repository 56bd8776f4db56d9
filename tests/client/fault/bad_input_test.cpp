// Bytes that are not short lines of text, from either side: the client cuts
// what does not fit, relays the rest unchanged and goes on sending.

#include "case_names.hpp"
#include "input_pieces.hpp"
#include "limits.hpp"
#include "payloads.hpp"
#include "printable.hpp"
#include "traces.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

using test::letters;
using udp::longest_piece;

// The byte values from first to 255, in order.
std::string byte_values(int first)
{
    std::string text;
    for (int value = first; value < 256; ++value)
        text += static_cast<char>(value);
    return text;
}

// A line of count bytes and its line break, made of numbered eight-byte
// records so that every 1023-byte piece of it differs from every other.
std::string numbered_line(std::size_t count, int line)
{
    std::string text;
    for (std::size_t record = 0; text.size() < count; ++record) {
        std::string field = std::to_string(line) + ":" + std::to_string(record);
        field.resize(7, '.');
        text += field + ",";
    }
    text.resize(count);
    return text + "\n";
}

const std::string invalid_utf8 =
    "\xc3\x28 \xa0\xa1 \xe2\x28\xa1 \xf0\x28\x8c\x28 \xc0\xaf \xed\xa0\x80 \xff\xfe \xf8\x88\x80\x80\x80";
const std::string terminal_escapes = "\x1b[2J\x1b[H\x1b]0;title\x07\x1b[31mred\x1b[0m\x1b"
                                     "c\x1bP1$r\x1b\\\r\b\x7f";

struct datagram_case : test::named_row {
    std::string payload;  // what the server sends
    std::string printed;  // what the client prints after its receive prefix
};

class DatagramFaultTest : public testing::TestWithParam<datagram_case> {};

TEST_P(DatagramFaultTest, PrintsWhatFitsAndGoesOn)
{
    const datagram_case& row = GetParam();
    test::udp_peer server;
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())});
    client.write_input("hello\n");
    std::optional<test::datagram> first;
    ASSERT_TRUE(test::receive_within(server, 5s, first)) << "expected datagram 'hello\\n'";

    server.send_to(first->from, row.payload);
    server.send_to(first->from, "next");
    const std::string expected = test::trace("send", server.port(), "hello\n") +
                                 test::trace("recv", server.port(), row.printed + "\n") +
                                 test::trace("recv", server.port(), "next\n");
    EXPECT_TRUE(client.wait_output([&](const std::string& so_far) {
        return so_far.size() >= expected.size();
    })) << "expected "
        << expected.size() << " bytes of output, got " << client.output().size();
    EXPECT_EQ(client.output(), expected)
        << "expected '" << test::printable(expected) << "', got '" << test::printable(client.output()) << "'";
    EXPECT_TRUE(client.running()) << "the client ended: " << client.error();

    client.write_input("still here\n");
    std::optional<test::datagram> line;
    ASSERT_TRUE(test::receive_within(server, 5s, line))
        << "expected datagram 'still here\\n' after the datagram";
    EXPECT_EQ(line->bytes, "still here\n");
    EXPECT_TRUE(client.running()) << "the client ended: " << client.error();
}

// The longest payloads print their first 1023 bytes, what the buffer holds
// beside the terminator.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DatagramFaultTest,
    testing::Values(datagram_case{"FillsTheBuffer", letters(longest_piece), letters(longest_piece)},
                    datagram_case{"OneByteOverTheBuffer", letters(1024), letters(longest_piece)},
                    datagram_case{"FourKibibytes", letters(4096), letters(longest_piece)},
                    datagram_case{"LargestUdpPayload", letters(65'507), letters(longest_piece)},
                    datagram_case{"AllByteValuesFromNul", byte_values(0), ""},
                    datagram_case{"AllByteValuesAfterNul", byte_values(1), byte_values(1)},
                    datagram_case{"InvalidUtf8", invalid_utf8, invalid_utf8},
                    datagram_case{"TerminalEscapes", terminal_escapes, terminal_escapes}),
    test::case_name{});

struct input_case : test::named_row {
    std::string input;  // everything written to the client's standard input
};

class InputFaultTest : public testing::TestWithParam<input_case> {};

TEST_P(InputFaultTest, SendsEveryPieceAndTracesIt)
{
    const input_case& row = GetParam();
    test::udp_peer server("127.0.0.1", test::large_receive_buffer);
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())});
    const std::vector<test::expected_piece> pieces = test::cut_stream(row.input);

    const std::vector<std::string> received = test::relay_pieces(client, server, pieces);
    for (std::size_t i = 0; i < std::min(received.size(), pieces.size()); ++i) {
        ASSERT_EQ(received[i], pieces[i].datagram)
            << "datagram " << i << " of " << pieces.size() << ": expected '"
            << test::printable(pieces[i].datagram) << "', got '" << test::printable(received[i]) << "'";
    }
    ASSERT_EQ(received.size(), pieces.size())
        << "expected " << pieces.size() << " datagrams, got " << received.size();

    std::string trace;
    for (const test::expected_piece& piece : pieces)
        trace += test::trace("send", server.port(), piece.datagram);
    EXPECT_TRUE(client.wait_output([&](const std::string& so_far) { return so_far.size() >= trace.size(); }))
        << "expected " << trace.size() << " bytes of trace, got " << client.output().size();
    EXPECT_TRUE(client.output() == trace) << "expected trace '" << test::printable(trace) << "', got '"
                                          << test::printable(client.output()) << "'";
    EXPECT_TRUE(client.running()) << "the client ended: " << client.error();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, InputFaultTest,
    testing::Values(input_case{"AllByteValues", byte_values(0)},
                    input_case{"AllByteValuesAfterNul", byte_values(1) + "\n"},
                    input_case{"InvalidUtf8", invalid_utf8 + "\n" + invalid_utf8 + "\n"},
                    input_case{"TerminalEscapes", terminal_escapes + "\n" + terminal_escapes + "\n"},
                    input_case{"MebibyteLine", numbered_line(1 << 20, 0)},
                    input_case{"ThreeMebibyteLines", numbered_line(1 << 20, 1) + numbered_line(1 << 20, 2) +
                                                         numbered_line(1 << 20, 3)},
                    input_case{"MebibyteWithoutLineBreak", numbered_line(1 << 20, 4).substr(0, 1 << 20)}),
    test::case_name{});

}  // namespace
