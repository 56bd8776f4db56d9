// Datagrams with a source that no ordinary socket can claim (port 0, or the
// receiver's own address and port), and ICMP errors that no ordinary socket
// can send, sent through a raw socket. Only root, or
// a process with CAP_NET_RAW, may open one; tests skip without it.
#pragma once

#include <netinet/in.h>

#include <string_view>

namespace test {

// Whether a raw IPv4 socket can be opened here; when not, reason says why.
[[nodiscard]] bool raw_sockets_available(std::string& reason);

// Sends payload as one UDP datagram from source to destination (both on
// loopback), with the UDP header written by hand. Returns 0, or the errno of
// the call that failed.
[[nodiscard]] int send_forged_datagram(const sockaddr_in& source, const sockaddr_in& destination,
                                       std::string_view payload);

// Sends an ICMP port unreachable about a UDP datagram from sender to
// receiver, as receiver's host would send it back to sender when no socket
// there takes the datagram; it comes from receiver's address. Returns 0, or
// the errno of the call that failed.
[[nodiscard]] int send_forged_port_unreachable(const sockaddr_in& sender, const sockaddr_in& receiver);

}  // namespace test
