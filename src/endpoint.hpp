// The client's one datagram endpoint: an IPv4 UDP descriptor bound to a
// port that the system picks, aimed at one server address.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace udp {

// The endpoint record. It travels by value; only receive_message changes it
// (the port of peer, when the server answers from a port of its own).
struct socket {
    int fd;            // the datagram descriptor; -1 marks a failed opening
    sockaddr_in peer;  // the server: family, port and address in network order
};

static_assert(sizeof(sockaddr_in) == 16, "peer is a 16-byte IPv4 address");

// Opens the endpoint for host (a name or a numeric IPv4 address) and port
// (host byte order; only its low 16 bits count). On failure fd is -1, nothing
// is printed and errno tells the cause: for a host that neither resolves nor
// reads as an address, ENOENT (no such host), EAGAIN (the resolver got no
// answer for now), ENOMEM, or the cause of the resolver's own failed call;
// else that of the system call that failed. The descriptor is never 0, 1 or
// 2, so it cannot be mistaken for a standard stream.
[[nodiscard]] socket init_connection(const char* host, int port);

// Prints "send %d : %s" with the peer's port and text, then sends the bytes of
// text before its terminator as one datagram. Returns 0 when all of them went
// out, else -1 with errno set. When the trace cannot be written nothing is
// sent, and console_failed(process_console()) tells that case apart.
[[nodiscard]] int send_message(const char* text, socket endpoint);

// Takes one datagram into buffer as zero-terminated text, cut to size - 1
// bytes, and prints "recv %d : " with the sender's port. A datagram from the
// server's address makes its port the peer's port, unless that port is 0,
// which no real sender uses. Returns 1 for a payload, 0 for nothing to read
// or an empty datagram (buffer holds empty text), -1 on any other failure
// (errno set; a size below 1 fails with EINVAL and leaves the buffer alone; a
// failed write of the prefix is kept by process_console()).
[[nodiscard]] int receive_message(char* buffer, int size, socket& endpoint);

// Releases the endpoint's descriptor.
void close_connection(socket endpoint);

}  // namespace udp
