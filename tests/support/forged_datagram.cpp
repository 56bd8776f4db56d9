#include "forged_datagram.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace test {
namespace {

// A raw socket of protocol bound to source's address, so that the kernel
// writes the IP header with that source; -1 with errno set when it cannot.
int open_raw_socket(const sockaddr_in& source, int protocol = IPPROTO_UDP)
{
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return -1;
    sockaddr_in local = source;
    local.sin_port = 0;  // a raw socket has no port; the header carries it
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The Internet checksum of bytes (RFC 1071), in network order.
std::uint16_t internet_checksum(const std::vector<unsigned char>& bytes)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (bytes.size() % 2 != 0)
        sum += static_cast<std::uint32_t>(bytes.back() << 8);
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum & 0xffff));
}

// Sends packet from fd to address (of length length); returns 0 or an errno.
int send_packet(int fd, const void* packet, std::size_t size, const void* address, socklen_t length)
{
    const ssize_t sent = sendto(fd, packet, size, 0, static_cast<const sockaddr*>(address), length);
    return sent == static_cast<ssize_t>(size) ? 0 : (sent < 0 ? errno : EMSGSIZE);
}

int send_packet(int fd, const void* packet, std::size_t size, const sockaddr_in& destination)
{
    return send_packet(fd, packet, size, &destination, sizeof destination);
}

// The UDP header and payload of a datagram from source to destination, with
// checksum 0: over IPv4 a zero checksum means none was computed, which
// receivers accept.
std::vector<unsigned char> udp_part(const sockaddr_in& source, const sockaddr_in& destination,
                                    std::string_view payload)
{
    udphdr header{};
    header.uh_sport = source.sin_port;
    header.uh_dport = destination.sin_port;
    header.uh_ulen = htons(static_cast<std::uint16_t>(sizeof header + payload.size()));
    header.uh_sum = 0;
    std::vector<unsigned char> packet(sizeof header + payload.size());
    std::memcpy(packet.data(), &header, sizeof header);
    std::memcpy(packet.data() + sizeof header, payload.data(), payload.size());
    return packet;
}

// The whole IPv4 packet of a UDP datagram from source to destination, its
// header checksum computed, as a packet socket must send it.
std::vector<unsigned char> ip_packet(const sockaddr_in& source, const sockaddr_in& destination,
                                     std::string_view payload)
{
    const std::vector<unsigned char> udp = udp_part(source, destination, payload);
    ip header{};
    header.ip_v = 4;
    header.ip_hl = sizeof header / 4;
    header.ip_len = htons(static_cast<std::uint16_t>(sizeof header + udp.size()));
    header.ip_id = htons(1);
    header.ip_ttl = 64;
    header.ip_p = IPPROTO_UDP;
    header.ip_src = source.sin_addr;
    header.ip_dst = destination.sin_addr;
    std::vector<unsigned char> bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    header.ip_sum = internet_checksum(bytes);
    bytes.resize(sizeof header + udp.size());
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, udp.data(), udp.size());
    return bytes;
}

// The ICMP destination unreachable of code about a UDP datagram from sender
// to receiver, as receiver's host sends it back.
std::vector<unsigned char> unreachable_packet(const sockaddr_in& sender, const sockaddr_in& receiver,
                                              std::uint8_t code)
{
    // The ICMP header, then the start of the datagram that it is about: its
    // IP header and the first 8 bytes, which hold the whole UDP header.
    icmphdr header{};
    header.type = ICMP_DEST_UNREACH;
    header.code = code;
    ip datagram{};
    datagram.ip_v = 4;
    datagram.ip_hl = sizeof datagram / 4;
    datagram.ip_len = htons(sizeof datagram + sizeof(udphdr));
    datagram.ip_ttl = 64;
    datagram.ip_p = IPPROTO_UDP;
    datagram.ip_src = sender.sin_addr;
    datagram.ip_dst = receiver.sin_addr;
    udphdr udp{};
    udp.uh_sport = sender.sin_port;
    udp.uh_dport = receiver.sin_port;
    udp.uh_ulen = htons(sizeof udp);
    std::vector<unsigned char> packet(sizeof header + sizeof datagram + sizeof udp);
    std::memcpy(packet.data() + sizeof header, &datagram, sizeof datagram);
    std::memcpy(packet.data() + sizeof header + sizeof datagram, &udp, sizeof udp);
    const std::vector<unsigned char> inner(packet.begin() + sizeof header,
                                           packet.begin() + sizeof header + sizeof datagram);
    datagram.ip_sum = internet_checksum(inner);
    std::memcpy(packet.data() + sizeof header, &datagram, sizeof datagram);
    std::memcpy(packet.data(), &header, sizeof header);
    header.checksum = internet_checksum(packet);
    std::memcpy(packet.data(), &header, sizeof header);
    return packet;
}

}  // namespace

bool raw_sockets_available(std::string& reason)
{
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        reason = std::string("a raw socket needs root or CAP_NET_RAW: ") + std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

int send_forged_datagram(const sockaddr_in& source, const sockaddr_in& destination, std::string_view payload)
{
    const int fd = open_raw_socket(source);
    if (fd < 0)
        return errno;
    const std::vector<unsigned char> packet = udp_part(source, destination, payload);
    const int result = send_packet(fd, packet.data(), packet.size(), destination);
    close(fd);
    return result;
}

int send_spoofed_datagram(const sockaddr_in& source, const sockaddr_in& destination, std::string_view payload)
{
    return send_spoofed_datagrams(std::span(&source, 1), destination, payload);
}

int send_spoofed_datagrams(std::span<const sockaddr_in> sources, const sockaddr_in& destination,
                           std::string_view payload)
{
    // IPPROTO_RAW: the packet's own IP header goes out as it is written.
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return errno;
    int result = 0;
    for (const sockaddr_in& source : sources) {
        const std::vector<unsigned char> packet = ip_packet(source, destination, payload);
        result = send_packet(fd, packet.data(), packet.size(), destination);
        if (result != 0)
            break;
    }
    close(fd);
    return result;
}

int send_forged_frame(const std::string& device, const sockaddr_in& source, const sockaddr_in& destination,
                      std::string_view payload)
{
    const unsigned index = if_nametoindex(device.c_str());
    if (index == 0)
        return errno;
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0)
        return errno;
    // SOCK_DGRAM: the system writes the link header, to the address given here.
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(index);
    link.sll_halen = ETH_ALEN;
    std::memset(link.sll_addr, 0xff, ETH_ALEN);
    const std::vector<unsigned char> packet = ip_packet(source, destination, payload);
    const int result = send_packet(fd, packet.data(), packet.size(), &link, sizeof link);
    close(fd);
    return result;
}

int send_forged_port_unreachable(const sockaddr_in& sender, const sockaddr_in& receiver)
{
    return send_forged_unreachable(sender, receiver, ICMP_PORT_UNREACH);
}

int send_forged_unreachable(const sockaddr_in& sender, const sockaddr_in& receiver, std::uint8_t code)
{
    return send_forged_unreachables(std::span(&sender, 1), receiver, code);
}

int send_forged_unreachables(std::span<const sockaddr_in> senders, const sockaddr_in& receiver,
                             std::uint8_t code)
{
    const int fd = open_raw_socket(receiver, IPPROTO_ICMP);
    if (fd < 0)
        return errno;
    int result = 0;
    for (const sockaddr_in& sender : senders) {
        const std::vector<unsigned char> packet = unreachable_packet(sender, receiver, code);
        result = send_packet(fd, packet.data(), packet.size(), sender);
        if (result != 0)
            break;
    }
    close(fd);
    return result;
}

}  // namespace test
