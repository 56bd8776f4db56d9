// bench-echo-floor HOST PORT: the least an echo server can do. One blocking
// UDP socket; each datagram is answered with recvfrom and one sendto back to
// its sender, from the same port, with its text less one trailing line break
// as udp-echo-server answers. No sessions, no wait, no output: the echo
// server's figures are divided by these.

#include "loopback.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {

std::array<char, 65536> datagram;  // the largest UDP payload fits

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3)
        return 2;
    sockaddr_in local{};
    if (!bench::parse_address(argv[1], argv[2], local))
        return 2;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
        return 1;

    for (;;) {
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t received =
            recvfrom(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        auto text = static_cast<std::size_t>(received);
        if (text > 0 && datagram[text - 1] == '\n')
            --text;
        sendto(fd, datagram.data(), text, 0, reinterpret_cast<const sockaddr*>(&sender), length);
    }
}
