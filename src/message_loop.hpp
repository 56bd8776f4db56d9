// The relay between the console and the endpoint.
#pragma once

#include "endpoint.hpp"

#include <cstdio>

namespace udp {

// Sends each line of input to the server and writes each datagram's payload
// to output as one line, until the wait, a send, a receive, a read of input,
// a write of output or a read of the clock fails, or input that is a
// terminal ends. Input that is a pipe or a file leaves the wait when it ends
// and the relay of datagrams goes on. A send that would block, or that finds
// an interface queue full, is no failure: the line waits, with its trace
// printed once, and goes out when the socket takes it, before any later line
// and to the port that its trace named; datagrams are still received
// meanwhile, and no input is read. After a full interface queue (ENOBUFS),
// which no readiness tells the end of, the line is tried again once a pause
// has passed: 1 ms, doubling after each failure in a row up to 100 ms. The
// pause is measured on the monotonic clock from the failure, and a datagram
// that arrives meanwhile is printed but does not shorten it. Standard output
// is flushed after each datagram and before every wait that may block. A
// failure is reported once on standard error, named after the call that
// failed ("write" for standard output or output).
// Returns EXIT_SUCCESS when input that is a terminal ended and all was
// written, else EXIT_FAILURE. The caller closes endpoint.
//
// Only the payloads go to output. The traces belong to the endpoint, which
// prints them on standard output, so the loop flushes standard output
// whatever output is: a caller that passes another stream gets the payloads
// there and the traces, in their order, on standard output.
[[nodiscard]] int message_loop(std::FILE* input, std::FILE* output, socket endpoint);

}  // namespace udp
