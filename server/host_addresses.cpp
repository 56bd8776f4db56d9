#include "host_addresses.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#if defined(UDP_ECHO_HAVE_GETIFADDRS)
#include <ifaddrs.h>
#include <sys/socket.h>
#endif

namespace echo {
namespace {

constexpr std::int64_t lookup_interval_ms = 1000;

// Fills hosts' list with the interfaces' IPv4 addresses; leaves it marked
// incomplete when they cannot all be known.
void look_up_addresses(host_addresses& hosts)
{
    hosts.count = 0;
    hosts.complete = false;
#if defined(UDP_ECHO_HAVE_GETIFADDRS)
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return;
    bool fits = true;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (hosts.count == hosts.list.size()) {
            fits = false;
            break;
        }
        sockaddr_in address{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        hosts.list[hosts.count++] = address.sin_addr.s_addr;
    }
    freeifaddrs(interfaces);
    hosts.complete = fits;
#endif
}

}  // namespace

void init_host_addresses(host_addresses& hosts, std::int64_t now_ms)
{
    hosts.list.fill(0);
    look_up_addresses(hosts);
    hosts.looked_up_ms = now_ms;
}

bool is_listed_address(host_addresses& hosts, in_addr address, std::int64_t now_ms)
{
    const auto listed = [&] {
        const std::span<const in_addr_t> list = std::span(hosts.list).first(hosts.count);
        return std::find(list.begin(), list.end(), address.s_addr) != list.end();
    };
    if (listed())
        return true;
    // A list that failed or did not fit is tried again as well: the failure
    // may have passed.
    if (now_ms - hosts.looked_up_ms >= lookup_interval_ms) {
        look_up_addresses(hosts);
        hosts.looked_up_ms = now_ms;
    }
    return !hosts.complete || listed();
}

}  // namespace echo
