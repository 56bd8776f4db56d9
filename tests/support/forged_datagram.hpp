// Datagrams with a source that no ordinary socket can claim (port 0, the
// receiver's own address and port, an address of another host, a broadcast
// or multicast address, 0.0.0.0), and ICMP errors that no ordinary socket
// can send, sent through a raw or a packet socket. Only root, or a process
// with CAP_NET_RAW, may open one; tests skip without it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace test {

// Whether a raw IPv4 socket can be opened here; when not, reason says why.
[[nodiscard]] bool raw_sockets_available(std::string& reason);

// Sends payload as one UDP datagram from source to destination (both on
// loopback), with the UDP header written by hand. Returns 0, or the errno of
// the call that failed.
[[nodiscard]] int send_forged_datagram(const sockaddr_in& source, const sockaddr_in& destination,
                                       std::string_view payload);

// Sends payload as one UDP datagram from source to destination with the IP
// header written by hand as well (IP_HDRINCL), so that source may be any
// address: one of no interface here, the limited broadcast, a multicast
// group. The system still puts its own address in place of 0.0.0.0, which
// only send_forged_frame can send. Returns 0, or the errno of the call that
// failed.
[[nodiscard]] int send_spoofed_datagram(const sockaddr_in& source, const sockaddr_in& destination,
                                        std::string_view payload);
// The same from each of sources in turn, through one socket, as a forger
// sends a crowd of them; stops at the first that fails.
[[nodiscard]] int send_spoofed_datagrams(std::span<const sockaddr_in> sources, const sockaddr_in& destination,
                                         std::string_view payload);

// Sends payload as one UDP datagram from source to destination in a frame
// of its own on device, to the link's broadcast address: nothing of the
// packet is the system's, so its source may be 0.0.0.0 too, as a host that
// has no address yet sends to 255.255.255.255. Returns 0, or the errno of
// the call that failed.
[[nodiscard]] int send_forged_frame(const std::string& device, const sockaddr_in& source,
                                    const sockaddr_in& destination, std::string_view payload);

// Sends an ICMP destination unreachable with code (ICMP_PORT_UNREACH,
// ICMP_HOST_UNREACH, ...) about a UDP datagram from sender to receiver, as
// receiver's host would send it back to sender when no socket there takes
// the datagram; it comes from receiver's address. Returns 0, or the errno of
// the call that failed.
[[nodiscard]] int send_forged_unreachable(const sockaddr_in& sender, const sockaddr_in& receiver,
                                          std::uint8_t code);
// The same about a datagram from each of senders in turn, through one
// socket, as a forger who sweeps the sender's ports sends them; stops at the
// first that fails.
[[nodiscard]] int send_forged_unreachables(std::span<const sockaddr_in> senders, const sockaddr_in& receiver,
                                           std::uint8_t code);
[[nodiscard]] int send_forged_port_unreachable(const sockaddr_in& sender, const sockaddr_in& receiver);

}  // namespace test
