// Bytes that are not short lines of text, from either side: the client cuts
// what does not fit, relays the rest unchanged and goes on sending.

#include "case_names.hpp"
#include "client_with_peer.hpp"
#include "input_pieces.hpp"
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

// The longest datagram, as the manual gives it.
constexpr std::size_t longest_piece = 1023;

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

// A row that sends one datagram and says what follows its receive prefix.
test::datagrams_case one_datagram(const char* name, const std::string& payload, const std::string& printed)
{
    return {name, {payload}, {printed + "\n"}};
}

class DatagramFaultTest : public testing::TestWithParam<test::datagrams_case> {};

TEST_P(DatagramFaultTest, PrintsWhatFitsAndGoesOn)
{
    EXPECT_TRUE(test::prints_each_datagram(GetParam()));
}

// The longest payloads print their first 1023 bytes, what the buffer holds
// beside the terminator.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DatagramFaultTest,
    testing::Values(one_datagram("FillsTheBuffer", letters(longest_piece), letters(longest_piece)),
                    one_datagram("OneByteOverTheBuffer", letters(1024), letters(longest_piece)),
                    one_datagram("FourKibibytes", letters(4096), letters(longest_piece)),
                    one_datagram("LargestUdpPayload", letters(65'507), letters(longest_piece)),
                    one_datagram("AllByteValuesFromNul", byte_values(0), ""),
                    one_datagram("AllByteValuesAfterNul", byte_values(1), byte_values(1)),
                    one_datagram("InvalidUtf8", invalid_utf8, invalid_utf8),
                    one_datagram("TerminalEscapes", terminal_escapes, terminal_escapes)),
    test::case_name{});

struct input_case : test::named_row {
    std::string input;  // everything written to the client's standard input
};

class InputFaultTest : public testing::TestWithParam<input_case> {};

TEST_P(InputFaultTest, SendsEveryPieceAndTracesIt)
{
    test::udp_peer server("127.0.0.1", test::large_receive_buffer);
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())});
    EXPECT_TRUE(test::sends_each_piece(client, server, test::cut_stream(GetParam().input)));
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
