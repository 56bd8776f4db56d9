// The relay between the console and the endpoint.
#pragma once

#include "endpoint.hpp"

#include <cstdio>

namespace udp {

// Sends each line of input to the server and writes each datagram's payload
// to output as one line, until the wait, a send, a receive or a read of input
// fails, or input that is a terminal ends. Input that is a pipe or a file
// leaves the wait when it ends and the relay of datagrams goes on. A failure
// is reported once on standard error, named after the call that failed.
// Returns true when the loop ended on a failure. The caller closes endpoint.
[[nodiscard]] bool message_loop(std::FILE* input, std::FILE* output, socket endpoint);

}  // namespace udp
