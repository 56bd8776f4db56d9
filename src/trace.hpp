// The trace prefixes that precede each transfer on standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace udp {

// Writes "<verb> <port> : " to stream, the same text that
// printf("<verb> %d : ", port) gives, without parsing a format per line.
// Returns false when the write failed (errno set, the stream's error
// indicator too).
[[nodiscard]] bool put_trace_prefix(std::string_view verb, std::uint16_t port, std::FILE* stream);

}  // namespace udp
