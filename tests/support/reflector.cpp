#include "reflector.hpp"

#include "child_process.hpp"
#include "waits.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>

namespace test {
namespace {

// How long the thread waits for a datagram before it looks whether to stop.
constexpr int stop_check_ms = 20;

}  // namespace

reflector::reflector(std::unique_ptr<udp_peer> socket, reflection how)
    : socket_(std::move(socket)), how_(how), thread_([this] { reflect(); })
{}

reflector::~reflector()
{
    stop_ = true;
    thread_.join();
}

void reflector::reflect()
{
    // A byte stays free for the line break: the largest UDP payload over
    // IPv4, 65,507 bytes, fits before it.
    std::array<char, 65536> buffer{};
    while (!stop_) {
        pollfd wait{socket_->fd(), POLLIN, 0};
        if (poll(&wait, 1, stop_check_ms) <= 0)
            continue;
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t received = recvfrom(socket_->fd(), buffer.data(), buffer.size() - 1, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&sender), &length);
        if (received < 0)
            continue;  // an ICMP error from an earlier answer, say
        ++heard_;
        last_sender_port_ = ntohs(sender.sin_port);
        auto size = static_cast<std::size_t>(received);
        if (how_ == reflection::line_break_added)
            buffer[size++] = '\n';
        // A reflector does not care whether its answer goes out.
        static_cast<void>(sendto(socket_->fd(), buffer.data(), size, 0,
                                 reinterpret_cast<const sockaddr*>(&sender), length));
    }
}

testing::AssertionResult reflector::hears(std::size_t count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (heard() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return testing::AssertionFailure() << "the reflector heard " << heard() << " datagrams, expected "
                                               << count << " within " << describe_deadline(timeout);
        pollfd none{-1, 0, 0};
        poll(&none, 1, 1);
    }
    return testing::AssertionSuccess();
}

}  // namespace test
