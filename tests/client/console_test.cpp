// The console unit in process: a received payload goes to its stream byte
// for byte with one line break after it, and a failed write is kept, so that
// the loop names "write" in its report. The traces, which belong to standard
// output, are checked through the real executable.

#include "case_names.hpp"
#include "printable.hpp"

#include "console.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

namespace {

using namespace std::string_literals;

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Everything written to file so far.
std::string contents_of(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    std::array<char, 4096> chunk{};
    for (std::size_t count; (count = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;)
        text.append(chunk.data(), count);
    return text;
}

std::string byte_values_after_nul()
{
    std::string text;
    for (int value = 1; value < 256; ++value)
        text += static_cast<char>(value);
    return text;
}

struct payload_case : test::named_row {
    std::string payload;
};

class ConsolePayloadTest : public testing::TestWithParam<payload_case> {};

// Into a file, as through a pipe, the payload is what the server sent: the
// unit writes every byte it is given, a zero byte too (where the text ends is
// the loop's business), and adds one line break.
TEST_P(ConsolePayloadTest, WritesEveryByteThenOneLineBreak)
{
    const file_handle file(std::tmpfile());
    ASSERT_NE(file, nullptr);
    udp::console out{};
    udp::start_console(out, file.get());
    EXPECT_TRUE(udp::put_payload(out, GetParam().payload));
    const std::string expected = GetParam().payload + "\n";
    const std::string written = contents_of(file.get());
    EXPECT_EQ(written, expected) << "expected '" << test::printable(expected) << "', got '"
                                 << test::printable(written) << "'";
    EXPECT_FALSE(udp::console_failed(out));
}

INSTANTIATE_TEST_SUITE_P(ConsoleTest, ConsolePayloadTest,
                         testing::Values(payload_case{"Text", "answer"}, payload_case{"Empty", ""},
                                         payload_case{"EndingInLineBreak", "answer\n"},
                                         payload_case{"CarriageReturnLineFeed", "answer\r\n"},
                                         payload_case{"ZeroByteInside", "ab\0cd"s},
                                         payload_case{"EveryByteValueAfterZero", byte_values_after_nul()}),
                         test::case_name{});

// /dev/full takes no byte; unbuffered, the write itself fails.
TEST(ConsoleTest, FailedWriteIsKeptUntilTheConsoleStartsAgain)
{
    const file_handle full(std::fopen("/dev/full", "w"));
    if (full == nullptr)
        GTEST_SKIP() << "there is no /dev/full here";
    ASSERT_EQ(std::setvbuf(full.get(), nullptr, _IONBF, 0), 0);
    udp::console out{};
    udp::start_console(out, full.get());
    EXPECT_FALSE(udp::console_failed(out)) << "a console starts without a failure";

    EXPECT_FALSE(udp::put_payload(out, "answer"));
    EXPECT_TRUE(udp::console_failed(out)) << "the failed write is not kept";

    const file_handle file(std::tmpfile());
    ASSERT_NE(file, nullptr);
    udp::start_console(out, file.get());
    EXPECT_FALSE(udp::console_failed(out)) << "a console started again still holds the old failure";
    EXPECT_TRUE(udp::put_payload(out, "answer"));
    EXPECT_EQ(contents_of(file.get()), "answer\n");
}

}  // namespace
