#include "fault_support.hpp"

#include "limits.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace test {
namespace {

using clock = std::chrono::steady_clock;

using udp::longest_piece;

// What one datagram costs a receive queue beyond its payload: the kernel
// charges the whole buffer that holds it, headers and bookkeeping included.
constexpr std::size_t queued_overhead = 2048;

// The input written at once stays below a pipe's capacity, so that the write
// never waits on a client that is itself waiting for its output to be read.
constexpr std::size_t window_input_limit = std::size_t{32} * 1024;

}  // namespace

std::vector<expected_piece> cut_stream(std::string_view stream)
{
    std::vector<expected_piece> pieces;
    std::size_t position = 0;
    while (position < stream.size()) {
        std::size_t length = 0;
        while (length < longest_piece && position + length < stream.size()) {
            const char byte = stream[position + length];
            ++length;
            if (byte == '\n')
                break;
        }
        const std::string input(stream.substr(position, length));
        pieces.push_back({input, input.substr(0, input.find('\0'))});
        position += length;
    }
    return pieces;
}

int granted_receive_buffer(int fd)
{
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
    return size;
}

std::vector<std::string> relay_pieces(child_process& client, udp_peer& server,
                                      const std::vector<expected_piece>& pieces,
                                      std::chrono::milliseconds timeout)
{
    // Half the granted queue, as the kernel's count of it is not exact.
    const std::size_t budget = static_cast<std::size_t>(granted_receive_buffer(server.fd())) / 2;
    std::vector<std::string> received;
    std::size_t next = 0;
    while (next < pieces.size()) {
        std::string window;
        std::size_t cost = 0;
        const std::size_t first = next;
        while (next < pieces.size()) {
            const expected_piece& piece = pieces[next];
            const std::size_t piece_cost = piece.datagram.size() + queued_overhead;
            if (next > first &&
                (cost + piece_cost > budget || window.size() + piece.input.size() > window_input_limit))
                break;
            cost += piece_cost;
            window += piece.input;
            ++next;
        }
        client.write_input(window);
        // The last piece may lack its line break; only the end of input sends it.
        if (next == pieces.size())
            client.close_input();
        for (std::size_t i = first; i < next; ++i) {
            const auto deadline = clock::now() + scaled(timeout);
            std::optional<datagram> datagram;
            while (!(datagram = server.receive(20ms)) && clock::now() < deadline)
                (void)client.running();  // reads its output, so that it never waits on it
            if (!datagram)
                return received;
            received.push_back(std::move(datagram->bytes));
        }
    }
    client.close_input();
    return received;
}

double idle_processor_share(child_process& client, std::chrono::milliseconds window)
{
    const long before = processor_ticks_of(client.pid());
    const auto start = clock::now();
    (void)client.wait_output([](const std::string&) { return false; }, window);
    // A client with neither output nor error to read leaves the wait early.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + scaled(window) - clock::now());
    if (left.count() > 0)
        poll(nullptr, 0, static_cast<int>(left.count()));
    const long after = processor_ticks_of(client.pid());
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    return static_cast<double>(after - before) / (seconds * ticks_per_second);
}

std::uint16_t wait_udp_port(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = clock::now() + scaled(timeout);
    for (;;) {
        if (const auto ports = udp_ports_of(pid); !ports.empty())
            return ports.front();
        if (clock::now() >= deadline)
            return 0;
        poll(nullptr, 0, 5);  // the socket shows in /proc with no event to wait on
    }
}

}  // namespace test
