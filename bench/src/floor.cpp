// bench-floor HOST PORT: the least a line sender can do. Reads standard input
// 64 KiB at a time, as the client does, and makes one sendto per line; no
// wait, no trace, no output. The bulk measurement's ceiling for the client.

#include "limits.hpp"
#include "loopback.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr std::size_t read_size = udp::input_capacity;
char input[2 * read_size];

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3)
        return 2;
    sockaddr_in peer{};
    if (!bench::parse_address(argv[1], argv[2], peer))
        return 2;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 1;

    std::size_t kept = 0;  // an unfinished line carried over from the last read
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, input + kept, read_size);
        if (count <= 0)
            break;
        const char* line = input;
        const char* const end = input + kept + static_cast<std::size_t>(count);
        while (const void* found = std::memchr(line, '\n', static_cast<std::size_t>(end - line))) {
            const char* const next = static_cast<const char*>(found) + 1;
            sendto(fd, line, static_cast<std::size_t>(next - line), 0,
                   reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            line = next;
        }
        kept = static_cast<std::size_t>(end - line);
        if (kept >= read_size) {  // no line break in a whole read: it goes out as it is
            sendto(fd, line, kept, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            kept = 0;
        }
        std::memmove(input, line, kept);
    }
    // Like the client, it stays until the harness ends it.
    pause();
    return 0;
}
