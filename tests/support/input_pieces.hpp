// How the client must cut its input into datagrams, and a relay of long
// inputs through the client that no receive queue can overflow: what every
// case that writes bytes to the client's input and checks what goes out
// shares.
#pragma once

#include "child_process.hpp"
#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace test {

using namespace std::chrono_literals;

// One piece of input as the client must cut it.
struct expected_piece {
    std::string input;     // the bytes of input that the piece consumes
    std::string datagram;  // what goes out: the piece up to its first NUL byte
};

// Cuts stream as the client's line reader must: pieces of at most 1023 bytes,
// each ending at the first line break within them; what is left at the end
// of input is a last piece of its own.
[[nodiscard]] std::vector<expected_piece> cut_stream(std::string_view stream);

// Pieces whose input and datagram are the same, such as lines of text.
[[nodiscard]] std::vector<expected_piece> pieces_of(const std::vector<std::string>& texts);

// The receive queue that the kernel granted fd, in bytes.
[[nodiscard]] int granted_receive_buffer(int fd);

// Writes the pieces' input to the client and collects what server receives,
// a window at a time: never more datagrams in flight than the server's queue
// holds, so that a loss can only be the client's. The client's output, when
// it is a pipe, is gathered meanwhile. Closes the client's input after the
// last piece. Returns the payloads received, in order of arrival; it stops
// early when a datagram does not come within timeout.
[[nodiscard]] std::vector<std::string> relay_pieces(child_process& client, udp_peer& server,
                                                    const std::vector<expected_piece>& pieces,
                                                    std::chrono::milliseconds timeout = 5s);

// What the client's output holds, when a case reads it.
enum class traces {
    expected,  // a pipe that holds the send trace of every piece, and nothing else
    unseen,    // elsewhere, such as /dev/null
};

// Relays the pieces' input through client (relay_pieces), then checks that
// server received the datagram of each, once and in order, and nothing
// after them, and that the client's output holds their traces as output
// says. Fails naming the first datagram that differs or did not come, with
// the client's error output.
[[nodiscard]] testing::AssertionResult sends_each_piece(child_process& client, udp_peer& server,
                                                        const std::vector<expected_piece>& pieces,
                                                        traces output = traces::expected);

}  // namespace test
