// Datagram sockets for the harness's servers, on 127.0.0.1 only.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>

namespace bench {

using clock_type = std::chrono::steady_clock;

// A UDP socket bound to 127.0.0.1 on a port that the system picks, with a
// receive buffer of at least receive_buffer bytes where the system allows it
// (0 keeps the default). Returns -1 on failure.
int open_loopback_socket(int receive_buffer);

// The port that fd is bound to, in host order.
std::uint16_t local_port(int fd);

// host, a dotted IPv4 address, and port, in decimal, as a socket address,
// as the floors take them from their command lines. Returns false when host
// is not such an address.
bool parse_address(const char* host, const char* port, sockaddr_in& address);

// Whether fd becomes readable before timeout_ms passes.
bool wait_readable(int fd, int timeout_ms);

// Seconds between two instants.
inline double seconds_between(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace bench
