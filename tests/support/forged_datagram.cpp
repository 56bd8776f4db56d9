#include "forged_datagram.hpp"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace test {
namespace {

// A raw UDP socket bound to source's address, so that the kernel writes the
// IP header with that source; -1 with errno set when it cannot.
int open_raw_socket(const sockaddr_in& source)
{
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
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

    const ssize_t sent = sendto(fd, packet.data(), packet.size(), 0,
                                reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    const int result = sent == static_cast<ssize_t>(packet.size()) ? 0 : (sent < 0 ? errno : EMSGSIZE);
    close(fd);
    return result;
}

}  // namespace test
