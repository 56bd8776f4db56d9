#include "resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace udp {

int lookup_host(const char* host, in_addr& address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    errno = 0;
    const int code = getaddrinfo(host, nullptr, &hints, &found);
    if (code != 0)
        return code;
    // Asked for IPv4 alone, the first entry holds an IPv4 address; it is
    // copied out rather than read through a cast of the sockaddr pointer.
    sockaddr_in first{};
    std::memcpy(&first, found->ai_addr, sizeof first);
    freeaddrinfo(found);
    address = first.sin_addr;
    return 0;
}

}  // namespace udp
