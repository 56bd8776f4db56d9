/*
 * Judges a source by plain comparisons on host-order values, the port before the address, and
 * keeps no state between calls.
 */
#include "refused_sources.hpp"

#include <arpa/inet.h>

#include <cstdint>

namespace echo {
namespace {

constexpr std::uint16_t first_ordinary_port = 1024;
constexpr std::uint16_t nfs_port = 2049;
constexpr in_addr_t multicast_network = 0xE;  // 224.0.0.0/4, in the top four bits

}  // namespace

bool is_refused_source(const sockaddr_in& source)
{
    const std::uint16_t port = ntohs(source.sin_port);
    if (port < first_ordinary_port || port == nfs_port)
        return true;
    const in_addr_t address = ntohl(source.sin_addr.s_addr);
    // An address of 0xE0000001 shifted right by 28 leaves 0xE, so it is refused.
    return address == INADDR_ANY || address == INADDR_BROADCAST || address >> 28 == multicast_network;
}

}  // namespace echo
