// Waits with a deadline, and the time scale that stretches every deadline.
// A failure names the deadline really used: under UDP_CLIENT_TEST_TIME_SCALE
// a wait of 2 s lasts longer, and a message that still said "2 s" would send
// the reader looking for the wrong fault.
#pragma once

#include "child_process.hpp"
#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace test {

using namespace std::chrono_literals;

// How much longer than usual a deadline may be (UDP_CLIENT_TEST_TIME_SCALE,
// at least 1, default 1), for a program that runs slowly under a wrapper.
// The waits here, and those of child_process and udp_peer, apply it
// themselves.
[[nodiscard]] double time_scale();
[[nodiscard]] std::chrono::milliseconds scaled(std::chrono::milliseconds timeout);

// A deadline as failure messages give it: "2 s", or "20 s (2 s scaled by 10)"
// when the time scale stretches it.
[[nodiscard]] std::string describe_deadline(std::chrono::milliseconds timeout);

// Waits for the next datagram at peer for timeout, scaled as udp_peer scales
// its waits, and puts it in got. Fails with "got nothing within <deadline>";
// a test adds what it expected.
[[nodiscard]] testing::AssertionResult receive_within(udp_peer& peer, std::chrono::milliseconds timeout,
                                                      std::optional<datagram>& got);

// Waits up to deadline for child to end as expected says (an exit status or
// a signal), reading what it writes meanwhile. Fails saying that it still
// runs, or how it ended instead, with what it wrote.
[[nodiscard]] testing::AssertionResult ends_as(child_process& child, const exit_status& expected,
                                               std::chrono::milliseconds deadline = 5s);
// The same for an end by exit with status code.
[[nodiscard]] testing::AssertionResult exits_with(child_process& child, int code,
                                                  std::chrono::milliseconds deadline = 5s);

// Waits until pid holds a UDP socket and returns its port, or 0 when none
// appears within timeout.
[[nodiscard]] std::uint16_t wait_udp_port(pid_t pid, std::chrono::milliseconds timeout = 5s);

// The processor time that a process had used at a moment: the start of a
// stretch over which it should stay idle.
struct processor_reading {
    std::chrono::milliseconds used;  // -1 ms when /proc did not tell
    std::chrono::steady_clock::time_point at;
};

[[nodiscard]] processor_reading read_processor(const child_process& child);

// Whether child used less than share (0 to 1) of one processor since the
// reading. A process that waits uses next to none, one that spins all of
// it; share lies far from both, as far as the load of the case allows.
// Fails with what it used and over how long.
[[nodiscard]] testing::AssertionResult stays_idle(const child_process& child, const processor_reading& since,
                                                  double share);
// The same over a window (scaled) in which child is given nothing to do; its
// output is gathered meanwhile.
[[nodiscard]] testing::AssertionResult stays_idle(child_process& child, double share,
                                                  std::chrono::milliseconds window = 500ms);

}  // namespace test
