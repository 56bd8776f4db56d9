#include "own_addresses.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace echo {
namespace {

constexpr std::int64_t check_interval_ms = 1000;
// Far enough in the past that a new verdict is checked at once, however
// early the monotonic clock reads.
constexpr std::int64_t never_checked = std::numeric_limits<std::int64_t>::min() / 2;
constexpr in_addr_t loopback_network = 127;  // 127.0.0.0/8, every address of it the host's own
// TEST-NET-1 (RFC 5737): no host holds it, so where it binds, every address does.
constexpr in_addr_t documentation_address = 0xC0000201;  // 192.0.2.1

std::int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

enum class bind_result { bound, not_local, unknown };

// Binds a fresh socket to address on a port that the system picks, and
// closes it. The probe takes no session's place: at the descriptor limit
// it tells nothing.
bind_result try_binding(in_addr address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return bind_result::unknown;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    local.sin_addr = address;
    const int status = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    const int saved = errno;
    close(fd);
    if (status == 0)
        return bind_result::bound;
    return saved == EADDRNOTAVAIL ? bind_result::not_local : bind_result::unknown;
}

void check_binding(own_addresses& own, std::int64_t now_ms)
{
    in_addr nobodys{};
    nobodys.s_addr = htonl(documentation_address);
    own.binding_tells = try_binding(nobodys) == bind_result::not_local;
    own.binding_checked_ms = now_ms;
}

// Whether address is the host's, found out now.
bool check_address(own_addresses& own, in_addr address, std::int64_t now_ms)
{
    if (now_ms - own.binding_checked_ms >= check_interval_ms)
        check_binding(own, now_ms);
    const bind_result bound = own.binding_tells ? try_binding(address) : bind_result::unknown;
    if (bound != bind_result::unknown)
        return bound == bind_result::bound;
    return is_listed_address(own.hosts, address, now_ms);
}

// The verdict kept for address, else a place for it: a free one, or the
// one taken longest ago.
address_verdict& find_verdict(own_addresses& own, in_addr address)
{
    const std::uint32_t found = own.index.find(address.s_addr);
    if (found != no_value)
        return own.verdicts[found];
    std::size_t place = own.verdict_count;
    if (own.verdict_count < own.verdicts.size()) {
        ++own.verdict_count;
    } else {
        place = own.next_to_go;
        own.next_to_go = (own.next_to_go + 1) % own.verdicts.size();
        own.index.erase(static_cast<std::uint32_t>(place));
    }
    own.verdicts[place] = address_verdict{address.s_addr, false, never_checked};
    own.index.insert(static_cast<std::uint32_t>(place));
    return own.verdicts[place];
}

}  // namespace

own_addresses::own_addresses() : index(address_of{this}) {}

int init_own_addresses(own_addresses& own)
{
    const std::int64_t now_ms = monotonic_ms();
    if (!own.verdicts.allocate(max_address_verdicts) ||
        !own.index.allocate(max_address_verdicts, static_cast<std::uint64_t>(now_ms))) {
        errno = ENOMEM;
        return -1;
    }
    check_binding(own, now_ms);
    init_host_addresses(own.hosts, now_ms);
    return 0;
}

bool is_own_address(own_addresses& own, in_addr address)
{
    const in_addr_t host_order = ntohl(address.s_addr);
    if (host_order >> 24 == loopback_network || host_order == INADDR_ANY)
        return true;
    const std::int64_t now_ms = monotonic_ms();
    address_verdict& verdict = find_verdict(own, address);
    if (now_ms - verdict.checked_ms < check_interval_ms)
        return verdict.own;
    verdict = address_verdict{address.s_addr, check_address(own, address, now_ms), now_ms};
    return verdict.own;
}

bool still_holds_address(in_addr address)
{
    return try_binding(address) != bind_result::not_local;
}

}  // namespace echo
