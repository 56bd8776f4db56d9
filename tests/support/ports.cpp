/*
 * Finds and probes UDP ports with short-lived sockets, and holds cases that use port 6000 to the
 * naming rule behind its lock. The probe and the default-port getter run the lock check first; a
 * port that the system picks skips it. The check reports through GoogleTest without stopping its
 * caller, which still gets an answer.
 */
#include "ports.hpp"

#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace test {
namespace {

// Stated as the manuals state it, not taken from the program's constant,
// which would agree with itself if it changed.
constexpr std::uint16_t manual_default_port = 6000;

// The part of a case's full name that takes the lock (tests/CMakeLists.txt).
constexpr const char* lock_name = "Port6000";

}  // namespace

std::uint16_t find_free_port()
{
    // Binding to port 0 makes the kernel choose; getsockname then overwrites address with the
    // choice, still in network order.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool udp_port_free(std::uint16_t port)
{
    expect_port_lock(port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = ipv4("0.0.0.0", port);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

std::uint16_t default_port()
{
    expect_port_lock(manual_default_port);
    return manual_default_port;
}

void expect_port_lock(std::uint16_t port)
{
    if (port != manual_default_port)
        return;
    const testing::TestInfo* const current = testing::UnitTest::GetInstance()->current_test_info();
    if (current == nullptr) {
        ADD_FAILURE() << "UDP port " << port << " used outside a case, where no lock holds it";
        return;
    }
    // A suite Table and a case Port6000/0 join as Table.Port6000/0; the lock's text may stand
    // anywhere in that.
    const std::string name = std::string(current->test_suite_name()) + "." + current->name();
    if (name.find(lock_name) == std::string::npos)
        ADD_FAILURE() << name << " uses UDP port " << port << " without " << lock_name
                      << " in its name, so it does not take that port's lock and may run beside another "
                         "case that uses the port";
}

}  // namespace test
