// Waits with a deadline whose failure names the deadline really used: under
// UDP_CLIENT_TEST_TIME_SCALE a wait of 2 s lasts longer, and a message that
// still said "2 s" would send the reader looking for the wrong fault.
#pragma once

#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace test {

// A deadline as failure messages give it: "2 s", or "20 s (2 s scaled by 10)"
// when the time scale stretches it.
[[nodiscard]] std::string describe_deadline(std::chrono::milliseconds timeout);

// Waits for the next datagram at peer for timeout, scaled as udp_peer scales
// its waits, and puts it in got. Fails with "got nothing within <deadline>";
// a test adds what it expected.
[[nodiscard]] testing::AssertionResult receive_within(udp_peer& peer, std::chrono::milliseconds timeout,
                                                      std::optional<datagram>& got);

}  // namespace test
