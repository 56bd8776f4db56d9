// Which of the host's addresses a datagram was sent to, where the system
// tells (IP_PKTINFO on Linux, IP_RECVDSTADDR on the BSDs): a session socket
// bound to it answers from the address the client asked, which a client
// that follows only its server's address needs. Elsewhere the address is
// not known, and the system picks the answer's source.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <span>

namespace echo {

// Asks the system to tell each datagram's destination address on fd, a
// socket bound to the wildcard address; returns whether it will.
[[nodiscard]] bool report_destination(int fd);

// Receives one datagram on fd into buffer, as recvfrom does: returns its
// length, cut to the buffer, or -1 with errno set. source is its sender;
// destination the address it was sent to, or INADDR_ANY when the system
// did not say (no report asked for, or none came with this datagram).
[[nodiscard]] ssize_t receive_datagram(int fd, std::span<char> buffer, sockaddr_in& source,
                                       in_addr& destination);

}  // namespace echo
