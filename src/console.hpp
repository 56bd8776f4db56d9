// What the client prints: the trace of each transfer on standard output and
// each received payload, as one line, on the stream that the loop names.
// Every byte of console output is formed here, and a failed write is kept,
// so that the one report names "write" rather than the transfer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace udp {

// The state of the console for one run of the loop, set at its start. Traces
// always go to standard output.
struct console {
    std::FILE* payloads;        // where received payloads go
    bool payloads_on_terminal;  // payloads are shown inert (see inert_text.hpp)
    bool failed;                // a write or flush of the console has failed
};

// The console of this process. The endpoint's operations print their traces
// through it, since their contracts say that they print on standard output.
[[nodiscard]] console& process_console();

// Makes payloads go to stream from now on and forgets any earlier failure;
// comes before the first put_payload. Whether stream is a terminal is asked
// here, once.
void start_console(console& out, std::FILE* payloads);

// Writes "send <port> : " and text, the trace of a line about to go out.
// Returns false when a write failed, which out then keeps.
[[nodiscard]] bool put_send_trace(console& out, std::uint16_t port, std::string_view text);

// Writes "recv <port> : ", the prefix of a datagram received from port.
// Returns false when the write failed, which out then keeps.
[[nodiscard]] bool put_receive_trace(console& out, std::uint16_t port);

// Writes a received payload and the line break that ends it, through the
// stream's buffer: byte for byte, or in its inert form when the stream is a
// terminal, so that no datagram can steer it. Returns false when a write
// failed, which out then keeps.
[[nodiscard]] bool put_payload(console& out, std::string_view payload);

// Flushes standard output, so that every trace and payload printed so far is
// out. Returns false when the flush failed, which out then keeps.
[[nodiscard]] bool flush_console(console& out);

// Whether a write or flush of out has failed since it was started.
[[nodiscard]] inline bool console_failed(const console& out)
{
    return out.failed;
}

}  // namespace udp
