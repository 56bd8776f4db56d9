// Random byte streams on standard input, each from a fixed seed: whatever
// the bytes, the server receives the stream cut as the line reader must cut
// it, nothing more, nothing less, in order.

#include "input_pieces.hpp"
#include "printable.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A stream of runs that each stress one part of the cut: short lines, empty
// lines, lines with NUL bytes, lines near and past 1023 bytes, and bytes of
// any value.
std::string random_stream(std::uint32_t seed)
{
    std::mt19937 random(seed);
    auto below = [&random](std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    const std::size_t length = below(12'000);
    std::string stream;
    while (stream.size() < length) {
        switch (below(6)) {
        case 0:  // a short line of text
            for (std::size_t i = below(80); i > 0; --i)
                stream += static_cast<char>(' ' + below(95));
            stream += '\n';
            break;
        case 1:  // empty lines
            stream.append(1 + below(5), '\n');
            break;
        case 2:  // a line with NUL bytes inside
            for (std::size_t i = below(60); i > 0; --i)
                stream += below(4) == 0 ? '\0' : 'n';
            stream += '\n';
            break;
        case 3:  // a line around one piece long, or several pieces long
            stream.append(below(4) == 0 ? 1021 + below(5) : 1 + below(3500), 'L');
            stream += '\n';
            break;
        default:  // bytes of any value, line breaks among them by chance
            for (std::size_t i = 1 + below(400); i > 0; --i)
                stream += static_cast<char>(below(256));
            break;
        }
    }
    return stream;
}

class InputPropertyFaultTest : public testing::TestWithParam<std::uint32_t> {};

TEST_P(InputPropertyFaultTest, ServerReceivesTheStreamCutIntoPieces)
{
    const std::uint32_t seed = GetParam();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string stream = random_stream(seed);

    test::udp_peer server("127.0.0.1", test::large_receive_buffer);
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())},
                               {.output = test::stream_setup::dev_null});
    EXPECT_TRUE(test::sends_each_piece(client, server, test::cut_stream(stream), test::traces::unseen))
        << "seed " << seed << ", " << stream.size() << " bytes of input";
}

INSTANTIATE_TEST_SUITE_P(Seeds, InputPropertyFaultTest, testing::Range<std::uint32_t>(1, 25),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                             return "Seed" + std::to_string(info.param);
                         });

}  // namespace
