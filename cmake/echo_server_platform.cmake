# The echo server's platform features beyond POSIX, each found at configure
# time with the project's own flags and handed to the code as a compile
# definition on the INTERFACE target udp_echo_platform. Without the
# definition the code takes its POSIX fallback, so a compile that names no
# definitions (as .ci/steps/12-portable does, file by file) still builds.
#
# - UDP_ECHO_HAVE_IP_PKTINFO (Linux) or UDP_ECHO_HAVE_IP_RECVDSTADDR (the
#   BSDs): a datagram's destination address, so that a server on the
#   wildcard address answers from the address that it was asked on. A bare
#   #ifdef IP_PKTINFO is not enough: glibc defines the option but hides
#   struct in_pktinfo under strict POSIX flags.
# - UDP_ECHO_HAVE_GETIFADDRS: the host's interface addresses, so that only
#   the host's own addresses count as the server's own sockets.
# - UDP_ECHO_HAVE_EPOLL (Linux): one wait whose wake costs what the ready
#   sockets cost, not every open one as poll's does.
# - UDP_ECHO_HAVE_SOCKET_FLAGS: socket() that takes SOCK_NONBLOCK and
#   SOCK_CLOEXEC, which saves a new session three fcntl calls.
#
# -DUDP_ECHO_PLATFORM_FEATURES=OFF skips the detection: the POSIX fallback
# of each, which CI compiles. -DUDP_ECHO_POSIX_CALLS=ON keeps the first
# three and takes poll and fcntl in place of the last two, as on a BSD:
# CI runs the suite on that build too.
include(CheckCXXSourceCompiles)

option(UDP_ECHO_PLATFORM_FEATURES "Use the platform features that configure finds in the echo server" ON)
option(UDP_ECHO_POSIX_CALLS "Wait with poll and set socket options with fcntl, even where epoll and socket()'s flags are found" OFF)

add_library(udp_echo_platform INTERFACE)
if(NOT UDP_ECHO_PLATFORM_FEATURES)
  return()
endif()

# Sets result to whether the socket option named by option compiles, with
# a control message that holds a report_type, the address in which is
# report${address_expression}.
function(check_destination_option option report_type address_expression result)
  check_cxx_source_compiles("
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstring>
int main()
{
    const int on = 1;
    unsigned char control[CMSG_SPACE(sizeof(${report_type}))] = {};
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ${report_type} report{};
    std::memcpy(&report, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof report);
    return setsockopt(0, IPPROTO_IP, ${option}, &on, sizeof on) + static_cast<int>(report${address_expression}.s_addr);
}
" ${result})
endfunction()

check_destination_option(IP_PKTINFO in_pktinfo .ipi_spec_dst UDP_ECHO_HAVE_IP_PKTINFO)
if(NOT UDP_ECHO_HAVE_IP_PKTINFO)
  check_destination_option(IP_RECVDSTADDR in_addr "" UDP_ECHO_HAVE_IP_RECVDSTADDR)
endif()

check_cxx_source_compiles([[
#include <ifaddrs.h>
#include <sys/socket.h>
int main()
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return 1;
    const int family = interfaces != nullptr && interfaces->ifa_addr != nullptr ? interfaces->ifa_addr->sa_family : 0;
    freeifaddrs(interfaces);
    return family == AF_INET ? 0 : 2;
}
]] UDP_ECHO_HAVE_GETIFADDRS)

if(UDP_ECHO_POSIX_CALLS)
  set(UDP_ECHO_HAVE_EPOLL OFF)
  set(UDP_ECHO_HAVE_SOCKET_FLAGS OFF)
else()
check_cxx_source_compiles([[
#include <sys/epoll.h>
int main()
{
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 1;
    epoll_ctl(fd, EPOLL_CTL_ADD, 0, &event);
    return epoll_wait(fd, &event, 1, 0);
}
]] UDP_ECHO_HAVE_EPOLL)

check_cxx_source_compiles([[
#include <sys/socket.h>
int main()
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}
]] UDP_ECHO_HAVE_SOCKET_FLAGS)
endif()

foreach(feature IN ITEMS UDP_ECHO_HAVE_IP_PKTINFO UDP_ECHO_HAVE_IP_RECVDSTADDR UDP_ECHO_HAVE_GETIFADDRS
                         UDP_ECHO_HAVE_EPOLL UDP_ECHO_HAVE_SOCKET_FLAGS)
  if(${feature})
    target_compile_definitions(udp_echo_platform INTERFACE ${feature})
  endif()
endforeach()
