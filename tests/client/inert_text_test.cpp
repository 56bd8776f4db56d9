// The inert form of received payloads, in process: what each control becomes,
// what passes unchanged, and that the form comes out the same whatever the
// size of the chunks it is written in.

#include "case_names.hpp"
#include "payloads.hpp"
#include "printable.hpp"
#include "terminal_controls.hpp"

#include "inert_text.hpp"
#include "limits.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The whole inert form of payload, written in chunks of at most chunk bytes;
// fails the test when a call makes no progress.
std::string escape_all(std::string_view payload, bool line_break_follows, std::size_t chunk)
{
    std::vector<char> out(chunk);
    std::string shown;
    while (!payload.empty()) {
        const udp::escape_progress progress = udp::escape_controls(payload, line_break_follows, out);
        if (progress.taken == 0) {
            ADD_FAILURE() << "no progress with " << chunk << " bytes of room at " << test::quoted(payload);
            break;
        }
        shown.append(out.data(), progress.written);
        payload.remove_prefix(progress.taken);
    }
    return shown;
}

// Room for the whole inert form of the longest payload.
constexpr std::size_t whole = 4 * udp::message_capacity;

using escape_case = test::payload_case;

// A row whose text passes as it is.
escape_case kept(const char* name, const std::string& text)
{
    return {name, text, text};
}

class EscapeControls : public testing::TestWithParam<escape_case> {};

TEST_P(EscapeControls, GivesInertForm)
{
    const escape_case& row = GetParam();
    const std::string shown = escape_all(row.payload, row.line_break_follows, whole);
    EXPECT_EQ(shown, row.shown) << "payload " << test::quoted(row.payload) << " showed as "
                                << test::quoted(shown) << ", expected " << test::quoted(row.shown);
    const auto control = test::first_control(shown, row.line_break_follows);
    EXPECT_FALSE(control) << "a terminal would act on byte " << control.value_or(0) << " of "
                          << test::quoted(shown);
}

// Each unit is cut as a whole: with room for one escape at a time, or for
// any size between, the form is the same as written at once.
TEST_P(EscapeControls, IsTheSameInChunksOfAnySize)
{
    const escape_case& row = GetParam();
    for (std::size_t chunk = udp::longest_escape; chunk <= udp::longest_escape + 8; ++chunk)
        EXPECT_EQ(escape_all(row.payload, row.line_break_follows, chunk), row.shown)
            << "in chunks of " << chunk << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    InertTextTest, EscapeControls,
    testing::Values(
        // What passes as it is.
        kept("PrintableAscii", " hello, world ~!"), kept("Tab", "a\tb"), kept("LineFeeds", "one\ntwo\n"),
        kept("Backslash", "a\\x9b"), kept("Caret", "^["), kept("Accents", "caf\xc3\xa9 na\xc3\xafve"),
        kept("NoBreakSpace", "\xc2\xa0"), kept("Cjk", "\xe4\xb8\xad\xe6\x96\x87"),
        kept("Emoji", "\xf0\x9f\x98\x80"), kept("LargestCodePoint", "\xf4\x8f\xbf\xbf"),
        // Valid UTF-8 whose continuation bytes lie in 0x80 to 0x9f.
        kept("SAcute", "\xc5\x9b"), kept("LeftQuote", "\xe2\x80\x9b"), kept("Latin1Letter", "caf\xe9"),
        kept("HighBytesAlone", "\xa0\xbf\xc0\xc1\xf5\xff"),
        // Carriage returns.
        kept("CrLfInside", "a\r\nb"), kept("CrAtEndBeforeLineBreak", "daytime\r"),
        escape_case{"CrAtEndWithoutLineBreak", "daytime\r", "daytime^M", false},
        escape_case{"CrOverwrite", "\rrecv 6000 : ok", "^Mrecv 6000 : ok"},
        escape_case{"CrCrLf", "a\r\r\n", "a^M\r\n"}, escape_case{"CrBeforeText", "a\rb", "a^Mb"},
        // The C0 controls at the ends of the range, and a string ended by ESC and a backslash.
        escape_case{"Nul", "a\0b"s, "a^@b"}, escape_case{"UnitSeparator", "\x1f", "^_"},
        escape_case{"StringTerminator", "\x1b]52;c;?\x1b\\", "^[]52;c;?^[\\"},
        // C1 controls, raw and UTF-8 encoded.
        escape_case{"RawC1Bounds", "\x80\x9f", "\\x80\\x9f"},
        escape_case{"EncodedC1Bounds", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        // Invalid UTF-8: a terminal that decodes leniently must find no
        // control inside, so a continuation byte of 0x80 to 0x9f shows.
        escape_case{"OverlongEscape", "\xc0\x9b", "\xc0\\x9b"},
        escape_case{"OverlongEscapeOfThree", "\xe0\x80\x9b", "\xe0\\x80\\x9b"},
        escape_case{"OverlongEscapeOfFour", "\xf0\x80\x80\x9b", "\xf0\\x80\\x80\\x9b"},
        escape_case{"OverlongOfFourAtBound", "\xf0\x8f\xbf\xbf", "\xf0\\x8f\xbf\xbf"},
        escape_case{"Surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
        escape_case{"PastLargestCodePoint", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
        escape_case{"CutSequenceAtEnd", "\xe2\x80", "\xe2\\x80"}, kept("CutSequenceBeforeText", "\xe4\xb8x"),
        escape_case{"LeadBeforeEscape", "\xc2\x1b[c", "\xc2^[[c"}),
    test::case_name{});
INSTANTIATE_TEST_SUITE_P(Hostile, EscapeControls, testing::ValuesIn(test::hostile_payloads()),
                         test::case_name{});
INSTANTIATE_TEST_SUITE_P(Kept, EscapeControls, testing::ValuesIn(test::kept_payloads()), test::case_name{});

// Every byte and every pair of bytes: nothing that a terminal would act on
// comes out, and text in its inert form is itself.
TEST(InertTextTest, NoPairOfBytesLeavesControl)
{
    for (const bool line_break_follows : {true, false}) {
        for (unsigned first = 0; first < 256; ++first) {
            for (unsigned second = 0; second < 256; ++second) {
                const std::array<char, 2> pair{static_cast<char>(first), static_cast<char>(second)};
                for (const std::string_view payload :
                     {std::string_view(pair.data(), 1), std::string_view(pair.data(), 2)}) {
                    const std::string shown = escape_all(payload, line_break_follows, whole);
                    const auto control = test::first_control(shown, line_break_follows);
                    ASSERT_FALSE(control) << test::quoted(payload) << " showed as " << test::quoted(shown);
                    if (!test::first_control(payload, line_break_follows)) {
                        ASSERT_EQ(shown, payload) << "text changed";
                    }
                }
            }
        }
    }
}

// A payload that fills the message buffer with the widest escape still fits
// the room that the console gives it.
TEST(InertTextTest, LongestPayloadOfWidestEscapesFitsFourTimesItsLength)
{
    const std::string payload(udp::longest_piece, '\x9b');
    std::array<char, whole> out{};
    const udp::escape_progress progress = udp::escape_controls(payload, true, out);
    EXPECT_EQ(progress.taken, payload.size());
    EXPECT_EQ(progress.written, 4 * payload.size());
}

TEST(InertTextTest, TooLittleRoomTakesNothing)
{
    std::array<char, 3> out{};
    const udp::escape_progress progress = udp::escape_controls("\x9b", true, out);
    EXPECT_EQ(progress.taken, 0U);
    EXPECT_EQ(progress.written, 0U);
}

}  // namespace
