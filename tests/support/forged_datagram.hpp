// Datagrams with a source that no ordinary socket can claim (port 0, or the
// receiver's own address and port), sent through a raw socket. Only root, or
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

}  // namespace test
