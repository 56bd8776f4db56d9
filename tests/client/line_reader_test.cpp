// The line reader that cuts console input into datagram pieces of at most
// 1023 bytes, in process, and the pieces of a long line as the server sees
// them from the real executable.

#include "case_names.hpp"
#include "child_process.hpp"
#include "client_with_peer.hpp"
#include "input_pieces.hpp"
#include "payloads.hpp"
#include "printable.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include "limits.hpp"
#include "line_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::size_t longest = udp::longest_piece;

std::string run_of(std::size_t count, char c = 'a')
{
    return std::string(count, c);
}

// Failure messages show this much of a piece, which may be 1023 bytes long.
constexpr std::size_t shown_bytes = 40;

// ---------------------------------------------------------------- find_piece

struct find_case : test::named_row {
    std::string buffered;
    bool at_end;
    std::size_t piece;
};

class FindPiece : public testing::TestWithParam<find_case> {};

TEST_P(FindPiece, GivesLengthOfFirstWholePiece)
{
    const find_case& c = GetParam();
    EXPECT_EQ(udp::find_piece(std::span(c.buffered.data(), c.buffered.size()), c.at_end), c.piece)
        << test::quoted(c.buffered, shown_bytes) << (c.at_end ? " at end of input" : "");
}

INSTANTIATE_TEST_SUITE_P(
    LineReaderTest, FindPiece,
    testing::Values(find_case{"LineWithBreak", "abc\n", false, 4},
                    find_case{"OnlyFirstOfSeveralLines", "abc\ndef\n", false, 4},
                    find_case{"EmptyLine", "\nabc\n", false, 1},
                    find_case{"PartialLineWaits", "abc", false, 0},
                    find_case{"PartialLineAtEnd", "abc", true, 3}, find_case{"NothingBuffered", "", false, 0},
                    find_case{"NothingBufferedAtEnd", "", true, 0},
                    find_case{"BreakAsLastOf1023Bytes", run_of(longest - 1) + "\n", false, longest},
                    find_case{"Exactly1023WithoutBreak", run_of(longest), false, longest},
                    find_case{"BreakJustBeyond1023Bytes", run_of(longest) + "\n", false, longest},
                    find_case{"LongLine", run_of(2500) + "\n", false, longest},
                    find_case{"LongInputAtEnd", run_of(5000), true, longest},
                    find_case{"NulIsOrdinaryByte", "a\0b\n"s, false, 4}),
    test::case_name{});

// ---------------------------------------------------------------- the reader's cutting

struct cutting_case : test::named_row {
    std::vector<std::string> appends;  // the results of successive reads
    bool end;                          // whether input then ends
    std::vector<std::string> pieces;   // what the reader hands out, in order
    bool exhausted;
    bool reused = false;  // the reader has read other input before init_reader
};

// Hands bytes to the reader as reads would, taking every piece that becomes
// whole, so that input larger than the reader's buffer passes through too.
void feed(udp::line_reader& reader, std::string_view bytes, std::vector<std::string>& taken)
{
    std::array<char, udp::message_capacity> text{};
    auto take_ready = [&] {
        for (int bound = 0; udp::piece_ready(reader) && bound < 100000; ++bound) {
            udp::take_piece(reader, text);
            taken.emplace_back(text.data(), std::strlen(text.data()));
        }
    };
    for (int bound = 0; !bytes.empty() && bound < 100000; ++bound) {
        const std::span<char> room = udp::free_space(reader);
        ASSERT_FALSE(room.empty()) << "the reader has no room although no whole piece is buffered";
        const std::size_t count = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), count);
        udp::append_input(reader, room.first(count));
        bytes.remove_prefix(count);
        take_ready();
    }
    take_ready();
}

// Leaves reader as a finished run leaves it: a piece taken, a partial line
// still buffered, and input ended.
void use_reader(udp::line_reader& reader)
{
    udp::init_reader(reader, -1);
    const std::string_view used = "used\nleft";
    const std::span<char> room = udp::free_space(reader);
    std::copy(used.begin(), used.end(), room.begin());
    udp::append_input(reader, room.first(used.size()));
    std::array<char, udp::message_capacity> text{};
    udp::take_piece(reader, text);
    udp::end_input(reader);
}

class ReaderCutting : public testing::TestWithParam<cutting_case> {};

TEST_P(ReaderCutting, HandsOutPiecesInOrder)
{
    const cutting_case& c = GetParam();
    auto reader = std::make_unique<udp::line_reader>();
    if (c.reused)
        use_reader(*reader);
    udp::init_reader(*reader, -1);
    std::vector<std::string> taken;
    for (const std::string& bytes : c.appends)
        feed(*reader, bytes, taken);
    if (c.end) {
        udp::end_input(*reader);
        feed(*reader, {}, taken);
    }

    ASSERT_EQ(taken.size(), c.pieces.size()) << "pieces handed out";
    for (std::size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(taken[i], c.pieces[i])
            << "piece " << i << ": expected " << test::quoted(c.pieces[i], shown_bytes) << ", got "
            << test::quoted(taken[i], shown_bytes);
    EXPECT_FALSE(udp::piece_ready(*reader));
    EXPECT_EQ(udp::input_exhausted(*reader), c.exhausted);
}

// Many short lines, more than the reader's buffer holds at once.
std::string many_lines()
{
    std::string bytes;
    for (int i = 0; bytes.size() < 3 * udp::input_capacity; ++i)
        bytes += "line " + std::to_string(i) + "\n";
    return bytes;
}

std::vector<std::string> lines_of(const std::string& bytes)
{
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < bytes.size();) {
        const std::size_t end = bytes.find('\n', begin) + 1;
        lines.push_back(bytes.substr(begin, end - begin));
        begin = end;
    }
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    LineReaderTest, ReaderCutting,
    testing::Values(
        cutting_case{"LineWithin1023Bytes", {"hello\n"}, false, {"hello\n"}, false},
        cutting_case{"SeveralLinesInOneRead", {"a\nb\nc\n"}, false, {"a\n", "b\n", "c\n"}, false},
        cutting_case{"LineAcrossReads", {"ab", "c\nd"}, false, {"abc\n"}, false},
        cutting_case{"Exactly1023WithoutBreak", {run_of(longest)}, false, {run_of(longest)}, false},
        cutting_case{"Exactly1023ThenBreak", {run_of(longest) + "\n"}, false, {run_of(longest), "\n"}, false},
        cutting_case{"LongLine",
                     {run_of(2499) + "\n"},
                     false,
                     {run_of(longest), run_of(longest), run_of(2499 - 2 * longest) + "\n"},
                     false},
        cutting_case{"PartialLineWaitsForMore", {"a\nbc"}, false, {"a\n"}, false},
        cutting_case{"PartialLineAtEnd", {"a\nbc"}, true, {"a\n", "bc"}, true},
        cutting_case{"EmptyInputAtEnd", {}, true, {}, true},
        cutting_case{"EndAfterWholeLines", {"a\n"}, true, {"a\n"}, true},
        cutting_case{"MoreThanBufferHolds", {many_lines()}, true, lines_of(many_lines()), true},
        // init_reader makes a used reader as good as new: nothing buffered,
        // input not ended.
        cutting_case{"PartialLineWaitsAfterReuse", {"a\nbc"}, false, {"a\n"}, false, true},
        cutting_case{"EmptyInputAtEndAfterReuse", {}, true, {}, true, true}),
    test::case_name{});

// ---------------------------------------------------------------- reading a descriptor

// A pipe whose ends close when it goes.
struct pipe_ends {
    pipe_ends() { EXPECT_EQ(pipe2(ends.data(), O_CLOEXEC), 0) << std::strerror(errno); }
    pipe_ends(const pipe_ends&) = delete;
    pipe_ends& operator=(const pipe_ends&) = delete;
    pipe_ends(pipe_ends&&) = delete;
    pipe_ends& operator=(pipe_ends&&) = delete;
    ~pipe_ends()
    {
        for (const int fd : ends)
            if (fd >= 0)
                close(fd);
    }
    void close_writer()
    {
        close(ends[1]);
        ends[1] = -1;
    }
    std::array<int, 2> ends{-1, -1};
};

TEST(LineReaderTest, FillFromPipeMakesPartialLineWholeAtEnd)
{
    pipe_ends channel;
    auto reader = std::make_unique<udp::line_reader>();
    udp::init_reader(*reader, channel.ends[0]);
    ASSERT_EQ(write(channel.ends[1], "a\nb", 3), 3);

    ASSERT_TRUE(udp::fill_reader(*reader)) << std::strerror(errno);
    std::array<char, udp::message_capacity> text{};
    ASSERT_TRUE(udp::piece_ready(*reader));
    udp::take_piece(*reader, text);
    EXPECT_STREQ(text.data(), "a\n");
    EXPECT_FALSE(udp::piece_ready(*reader)) << "'b' is not a whole line while input goes on";

    channel.close_writer();
    ASSERT_TRUE(udp::fill_reader(*reader)) << std::strerror(errno);
    ASSERT_TRUE(udp::piece_ready(*reader)) << "the end of input makes 'b' whole";
    EXPECT_FALSE(udp::input_exhausted(*reader));
    udp::take_piece(*reader, text);
    EXPECT_STREQ(text.data(), "b");
    EXPECT_TRUE(udp::input_exhausted(*reader));
}

TEST(LineReaderTest, FillFromEmptyNonBlockingPipeAddsNothing)
{
    pipe_ends channel;
    ASSERT_EQ(fcntl(channel.ends[0], F_SETFL, O_NONBLOCK), 0);
    auto reader = std::make_unique<udp::line_reader>();
    udp::init_reader(*reader, channel.ends[0]);
    EXPECT_TRUE(udp::fill_reader(*reader)) << "a read that would block is not a failure";
    EXPECT_FALSE(udp::piece_ready(*reader));
    EXPECT_FALSE(udp::input_exhausted(*reader)) << "a read that would block is not the end of input";
}

TEST(LineReaderTest, FillFromUnreadableDescriptorFailsWithCause)
{
    pipe_ends channel;
    auto reader = std::make_unique<udp::line_reader>();
    udp::init_reader(*reader, channel.ends[1]);  // the write end cannot be read
    errno = 0;
    EXPECT_FALSE(udp::fill_reader(*reader));
    EXPECT_EQ(errno, EBADF) << std::strerror(errno);
    EXPECT_FALSE(udp::input_exhausted(*reader)) << "a read error is not the end of input";
}

// ---------------------------------------------------------------- through the executable

struct long_line_case : test::named_row {
    std::size_t length;                  // bytes of the line, its break included
    std::vector<std::size_t> datagrams;  // sizes the server receives, in order
};

class LongLineFromConsole : public testing::TestWithParam<long_line_case> {};

TEST_P(LongLineFromConsole, GoesOutInPiecesOnlyLastWithBreak)
{
    const long_line_case& c = GetParam();
    const std::string line = test::letters(c.length - 1) + '\n';
    std::vector<test::expected_piece> pieces;
    for (std::size_t offset = 0; const std::size_t size : c.datagrams) {
        pieces.push_back({line.substr(offset, size), line.substr(offset, size)});
        offset += size;
    }
    ASSERT_EQ(pieces.back().input.back(), '\n') << "the row's sizes do not add up to its length";

    test::client_with_peer session;
    // The traces of the earlier pieces end without a line break.
    EXPECT_TRUE(test::sends_each_piece(session.client(), session.server(), pieces));
}

INSTANTIATE_TEST_SUITE_P(LineReaderTest, LongLineFromConsole,
                         testing::Values(long_line_case{"FitsOneDatagram", 1023, {1023}},
                                         long_line_case{"BreakSpillsOver", 1024, {1023, 1}},
                                         long_line_case{"ThreePieces", 2500, {1023, 1023, 454}},
                                         long_line_case{"TwoFullPiecesAndBreak", 2047, {1023, 1023, 1}}),
                         test::case_name{});

}  // namespace
