// Sizes and defaults shared by the program, its tests, the fuzz target and
// the benchmark's bulk floor.
#pragma once

#include <cstddef>

namespace udp {

// The message buffer: one line or one datagram and its terminator, so a
// datagram carries at most 1023 bytes either way.
inline constexpr std::size_t message_capacity = 1024;
inline constexpr std::size_t longest_piece = message_capacity - 1;

// How much input is read at once. Many lines per read keep the system calls
// per line low; it must hold at least one whole piece.
inline constexpr std::size_t input_capacity = std::size_t{64} * 1024;
static_assert(input_capacity > longest_piece);

// The pause before the next try of a send that found an interface queue
// full (ENOBUFS): readiness does not tell when such a queue drains, so the
// pause starts short, doubles after each try that fails again, and starts
// over once a send goes through. Each pause runs from its failure to the
// next try whatever arrives meanwhile: datagrams do not shorten it.
// Milliseconds.
inline constexpr int first_send_pause_ms = 1;
inline constexpr int longest_send_pause_ms = 100;

inline constexpr const char* default_host = "localhost";
inline constexpr int default_port = 6000;

}  // namespace udp
