#include "destination.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#if defined(UDP_ECHO_HAVE_IP_PKTINFO) || defined(UDP_ECHO_HAVE_IP_RECVDSTADDR)
#include <sys/uio.h>

#include <array>
#include <cstring>
#endif

namespace echo {

#if defined(UDP_ECHO_HAVE_IP_PKTINFO) || defined(UDP_ECHO_HAVE_IP_RECVDSTADDR)
namespace {

#if defined(UDP_ECHO_HAVE_IP_PKTINFO)
constexpr int destination_option = IP_PKTINFO;
using destination_report = in_pktinfo;

// The address that an answer should come from. The routing destination,
// not the header's: for a unicast datagram to the host they are the same,
// and for a broadcast it is the receiving interface's own address.
in_addr reported_address(const in_pktinfo& report)
{
    return report.ipi_spec_dst;
}
#else
constexpr int destination_option = IP_RECVDSTADDR;
using destination_report = in_addr;

in_addr reported_address(const in_addr& report)
{
    return report;
}
#endif

// Whether an answer may come from address: not from a group or broadcast
// address, which no reply names as its source.
bool answers_from(in_addr address)
{
    const in_addr_t host_order = ntohl(address.s_addr);
    return !IN_MULTICAST(host_order) && host_order != INADDR_BROADCAST;
}

// The destination in msg's control data, or INADDR_ANY when it holds none
// that is whole: an emulator or an older system may pass a datagram on
// without it.
in_addr find_destination(msghdr& message)
{
    in_addr found{};
    found.s_addr = htonl(INADDR_ANY);
    if ((message.msg_flags & MSG_CTRUNC) != 0)
        return found;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level != IPPROTO_IP || entry->cmsg_type != destination_option ||
            entry->cmsg_len < CMSG_LEN(sizeof(destination_report)))
            continue;
        destination_report report{};
        std::memcpy(&report, CMSG_DATA(entry), sizeof report);
        const in_addr address = reported_address(report);
        if (answers_from(address))
            found = address;
    }
    return found;
}

}  // namespace

bool report_destination(int fd)
{
    const int on = 1;
    return setsockopt(fd, IPPROTO_IP, destination_option, &on, sizeof on) == 0;
}

ssize_t receive_datagram(int fd, std::span<char> buffer, sockaddr_in& source, in_addr& destination)
{
    iovec part{buffer.data(), buffer.size()};
    // Room for the report and for any other control data that came too.
    alignas(cmsghdr) std::array<unsigned char, 256> control{};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t received = recvmsg(fd, &message, 0);
    if (received < 0)
        return -1;
    destination = find_destination(message);
    return received;
}

#else

bool report_destination(int /*fd*/)
{
    return false;
}

ssize_t receive_datagram(int fd, std::span<char> buffer, sockaddr_in& source, in_addr& destination)
{
    destination.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof source;
    return recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
}

#endif

}  // namespace echo
