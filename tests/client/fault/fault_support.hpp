// What the fault suites share: the model of how the client cuts its input
// into datagrams, a relay of long inputs that no receive queue can overflow,
// and waits on what /proc shows of a running client.
#pragma once

#include "child_process.hpp"
#include "printable.hpp"
#include "proc_readings.hpp"
#include "udp_peer.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// The receive queue asked for by servers that must lose nothing.
inline constexpr int large_receive_buffer = 64 * 1024 * 1024;

// One piece of input as the client must cut it.
struct expected_piece {
    std::string input;     // the bytes of input that the piece consumes
    std::string datagram;  // what goes out: the piece up to its first NUL byte
};

// Cuts stream as the client's line reader must: pieces of at most 1023 bytes,
// each ending at the first line break within them; what is left at the end
// of input is a last piece of its own.
[[nodiscard]] std::vector<expected_piece> cut_stream(std::string_view stream);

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

// The share of one processor (0 to 1) that the client uses over a window in
// which it is given nothing to do; its output is gathered meanwhile. A
// client that spins shows near 1, one that waits near 0.
[[nodiscard]] double idle_processor_share(child_process& client, std::chrono::milliseconds window = 500ms);

// Waits until pid holds a UDP socket and returns its port, or 0 when none
// appears within timeout.
[[nodiscard]] std::uint16_t wait_udp_port(pid_t pid, std::chrono::milliseconds timeout = 5s);

}  // namespace test
