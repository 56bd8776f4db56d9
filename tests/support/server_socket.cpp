/*
 * Finds a socket of another process by its local port, copies its descriptor and polls the copy to
 * learn what waits there. The constructor leaves either an open copy in fd_ or the cause in
 * failure_. The public waits differ in the predicate they hand to wait_events, which asks
 * events_now until that predicate holds or the deadline passes. Polling takes nothing out of the
 * socket, so the other process can still read it all.
 */
#include "server_socket.hpp"

#include "child_process.hpp"
#include "proc_readings.hpp"
#include "waits.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test {
namespace {

// The local port of socket fd, 0 when it has none or is not IPv4.
std::uint16_t port_of(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
        return 0;
    return ntohs(address.sin_port);
}

// What poll reports of fd now; -1 when poll fails.
short events_now(int fd)
{
    // poll reports POLLERR even though only POLLIN is asked for, so this one call serves all three
    // predicates.
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 0) < 0)
        return -1;
    return wait.revents;
}

bool error_waits(short events)
{
    // Without events > 0, the -1 of a failed poll would pass the mask, since all its bits are set.
    return events > 0 && (events & POLLERR) != 0;
}

bool datagram_waits(short events)
{
    return events > 0 && (events & POLLIN) != 0;
}

bool nothing_waits(short events)
{
    return events == 0;
}

}  // namespace

server_socket::server_socket(pid_t pid, std::uint16_t port) : port_(port)
{
    // glibc 2.36 wraps neither call everywhere, so both go through syscall.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) {
        failure_ = "pidfd_open of pid " + std::to_string(pid) + ": " + std::strerror(errno);
        return;
    }
    for (const int descriptor : socket_descriptors_of(pid)) {
        // The copy refers to the same open socket, so both processes see one queue, and closing
        // the copy leaves the other's descriptor open.
        const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, descriptor, 0));
        if (copy < 0) {
            failure_ = "pidfd_getfd of descriptor " + std::to_string(descriptor) + " of pid " +
                       std::to_string(pid) + ": " + std::strerror(errno);
            break;
        }
        if (port_of(copy) == port) {
            fd_ = copy;
            break;
        }
        close(copy);
    }
    close(process);
    // A failed pidfd_getfd has already given its cause, which this more general one must not
    // replace.
    if (fd_ < 0 && failure_.empty())
        failure_ = "pid " + std::to_string(pid) + " holds no socket on port " + std::to_string(port);
}

server_socket::~server_socket()
{
    if (fd_ >= 0)
        close(fd_);
}

testing::AssertionResult server_socket::error_arrives(std::chrono::milliseconds timeout) const
{
    return wait_events(error_waits, "an error waiting", timeout);
}

testing::AssertionResult server_socket::datagram_arrives(std::chrono::milliseconds timeout) const
{
    return wait_events(datagram_waits, "a datagram waiting", timeout);
}

testing::AssertionResult server_socket::drained(std::chrono::milliseconds timeout) const
{
    return wait_events(nothing_waits, "nothing waiting", timeout);
}

testing::AssertionResult server_socket::wait_events(bool (*done)(short), const char* what,
                                                    std::chrono::milliseconds timeout) const
{
    if (fd_ < 0)
        return testing::AssertionFailure() << failure_;
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    short events = 0;
    for (;;) {
        events = events_now(fd_);
        // Checked before the deadline, so even a timeout of 0 ms looks once.
        if (done(events))
            return testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // A short wait for the process to run, not a synchronisation.
        pollfd none{-1, 0, 0};
        // poll skips a negative descriptor, so this sleeps for 1 ms.
        poll(&none, 1, 1);
    }
    return testing::AssertionFailure()
           << "expected " << what << " on the socket of port " << port_ << ", poll still reports events "
           << events << " after " << describe_deadline(timeout);
}

}  // namespace test
