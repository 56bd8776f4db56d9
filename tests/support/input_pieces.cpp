#include "input_pieces.hpp"

#include "printable.hpp"
#include "traces.hpp"
#include "waits.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <optional>

namespace test {
namespace {

using clock = std::chrono::steady_clock;

// The manual's longest datagram: a longer line goes out in pieces of up to
// 1023 bytes. Stated as the manual states it, not taken from the program.
constexpr std::size_t longest_piece = 1023;

// What one datagram costs a receive queue beyond its payload: the kernel
// charges the whole buffer that holds it, headers and bookkeeping included.
constexpr std::size_t queued_overhead = 2048;

// The input written at once stays below a pipe's capacity, so that the write
// never waits on a client that is itself waiting for its output to be read.
constexpr std::size_t window_input_limit = std::size_t{32} * 1024;

// How long a server waits for a datagram that must not come.
constexpr auto nothing_more = 200ms;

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

std::vector<expected_piece> pieces_of(const std::vector<std::string>& texts)
{
    std::vector<expected_piece> pieces;
    pieces.reserve(texts.size());
    for (const std::string& text : texts)
        pieces.push_back({text, text});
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

testing::AssertionResult sends_each_piece(child_process& client, udp_peer& server,
                                          const std::vector<expected_piece>& pieces, traces output)
{
    constexpr auto timeout = 5s;
    const std::vector<std::string> received = relay_pieces(client, server, pieces, timeout);
    for (std::size_t i = 0; i < std::min(received.size(), pieces.size()); ++i) {
        if (received[i] != pieces[i].datagram)
            return testing::AssertionFailure()
                   << "datagram " << i << " of " << pieces.size()
                   << " (a loss, a duplicate or a wrong cut), for input " << test::quoted(pieces[i].input)
                   << ": expected " << test::quoted(pieces[i].datagram) << ", got "
                   << test::quoted(received[i]) << "; client's error output " << error_so_far(client);
    }
    if (received.size() < pieces.size())
        return testing::AssertionFailure()
               << "got " << received.size() << " of " << pieces.size() << " datagrams; the next, "
               << test::quoted(pieces[received.size()].datagram) << ", did not come within "
               << describe_deadline(timeout) << "; client's error output " << error_so_far(client);
    if (const std::optional<datagram> extra = server.receive(nothing_more))
        return testing::AssertionFailure() << "expected nothing after the last of " << pieces.size()
                                           << " datagrams, got " << test::quoted(extra->bytes);
    if (output == traces::unseen)
        return testing::AssertionSuccess();
    std::string expected;
    for (const expected_piece& piece : pieces)
        expected += trace("send", server.port(), piece.datagram);
    (void)client.wait_output(
        [&expected](const std::string& so_far) { return so_far.size() >= expected.size(); }, timeout);
    const std::string& shown = client.output();
    if (shown == expected)
        return testing::AssertionSuccess();
    const auto differ = static_cast<std::size_t>(
        std::mismatch(shown.begin(), shown.end(), expected.begin(), expected.end()).first - shown.begin());
    return testing::AssertionFailure()
           << "expected the send trace of each of " << pieces.size() << " datagrams in order, "
           << expected.size() << " bytes; the output of " << shown.size() << " bytes parts from them at byte "
           << differ << ": expected " << test::quoted(expected.substr(differ)) << ", got "
           << test::quoted(shown.substr(differ));
}

}  // namespace test
