#include "fault_support.hpp"

#include "limits.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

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

// The inodes of the sockets that pid holds, by descriptor number.
std::vector<std::pair<int, unsigned long>> all_sockets_of(pid_t pid)
{
    std::vector<std::pair<int, unsigned long>> found;
    std::error_code error;
    const std::filesystem::path directory = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        constexpr std::string_view socket_link = "socket:[";
        if (!error && target.starts_with(socket_link))
            found.emplace_back(std::stoi(entry.path().filename().string()),
                               std::stoul(target.substr(socket_link.size())));
    }
    return found;
}

// The sockets of pid that are its own. Until its exec, a child holds copies
// of this process's sockets too, which would pass for the client's.
std::vector<std::pair<int, unsigned long>> sockets_of(pid_t pid)
{
    std::set<unsigned long> inherited;
    for (const auto& [fd, inode] : all_sockets_of(getpid()))
        inherited.insert(inode);
    std::vector<std::pair<int, unsigned long>> own = all_sockets_of(pid);
    std::erase_if(own, [&inherited](const auto& socket) { return inherited.contains(socket.second); });
    return own;
}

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

std::vector<std::uint16_t> udp_ports_of(pid_t pid)
{
    std::set<unsigned long> inodes;
    for (const auto& [fd, inode] : sockets_of(pid))
        inodes.insert(inode);

    std::vector<std::uint16_t> ports;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when,
        // retrnsmt, uid, timeout, then the inode.
        std::array<std::string, 9> leading;
        for (std::string& field : leading)
            fields >> field;
        const std::string& local = leading[1];
        unsigned long inode = 0;
        fields >> inode;
        const std::size_t colon = local.find(':');
        if (fields && colon != std::string::npos && inodes.contains(inode))
            ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    return ports;
}

std::vector<int> socket_descriptors_of(pid_t pid)
{
    std::vector<int> descriptors;
    for (const auto& [fd, inode] : sockets_of(pid))
        descriptors.push_back(fd);
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

long processor_ticks_of(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses; the fields follow the last ')'.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(name_end + 1));
    // Fields 3 (the state) to 13 come before the user and system times.
    std::string skipped;
    for (int field = 3; field <= 13; ++field)
        fields >> skipped;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return fields ? user + system : -1;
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
