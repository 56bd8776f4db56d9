#include "forged_datagram.hpp"

#include <arpa/inet.h>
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

// Sends packet from fd to destination's address; returns 0 or an errno.
int send_packet(int fd, const void* packet, std::size_t size, const sockaddr_in& destination)
{
    const ssize_t sent =
        sendto(fd, packet, size, 0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    return sent == static_cast<ssize_t>(size) ? 0 : (sent < 0 ? errno : EMSGSIZE);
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

    // Source port, destination port, length, and checksum 0: over IPv4 a zero
    // checksum means none was computed, which receivers accept.
    udphdr header{};
    header.uh_sport = source.sin_port;
    header.uh_dport = destination.sin_port;
    header.uh_ulen = htons(static_cast<std::uint16_t>(sizeof header + payload.size()));
    header.uh_sum = 0;
    std::vector<char> packet(sizeof header + payload.size());
    std::memcpy(packet.data(), &header, sizeof header);
    std::memcpy(packet.data() + sizeof header, payload.data(), payload.size());

    const int result = send_packet(fd, packet.data(), packet.size(), destination);
    close(fd);
    return result;
}

int send_forged_port_unreachable(const sockaddr_in& sender, const sockaddr_in& receiver)
{
    const int fd = open_raw_socket(receiver, IPPROTO_ICMP);
    if (fd < 0)
        return errno;

    // The ICMP header, then the start of the datagram that it is about: its
    // IP header and the first 8 bytes, which hold the whole UDP header.
    icmphdr header{};
    header.type = ICMP_DEST_UNREACH;
    header.code = ICMP_PORT_UNREACH;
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

    const int result = send_packet(fd, packet.data(), packet.size(), sender);
    close(fd);
    return result;
}

}  // namespace test
