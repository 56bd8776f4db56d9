// Many lines in a row: every one reaches the server, once, whole and in order.

#include "input_pieces.hpp"
#include "printable.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(VolumeFaultTest, HundredThousandLinesArriveInOrderAndWhole)
{
    constexpr int line_count = 100'000;
    test::udp_peer server("127.0.0.1", test::large_receive_buffer);
    test::child_process client(test::client_path(), {"127.0.0.1", std::to_string(server.port())},
                               {.output = test::stream_setup::dev_null});

    std::string stream;
    for (int i = 0; i < line_count; ++i)
        stream += "line " + std::to_string(i) + "\n";
    const std::vector<test::expected_piece> pieces = test::cut_stream(stream);
    ASSERT_EQ(pieces.size(), static_cast<std::size_t>(line_count));
    EXPECT_TRUE(test::sends_each_piece(client, server, pieces, test::traces::unseen));
    EXPECT_TRUE(client.running()) << "a client whose piped input ended goes on relaying; it "
                                  << client.stop(SIGKILL).describe() << ": " << client.error();
}

}  // namespace
