// udp-client: sends each console line to a UDP server as one datagram and
// prints every datagram that comes back, following the server's answering port.

#include "endpoint.hpp"
#include "limits.hpp"
#include "line_reader.hpp"
#include "message_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace udp {
namespace {

// Reports the failed call as perror does. The traces already printed go out
// first, so that the line whose send failed stands before the reason; after
// a failed write nothing more is tried, so that what did reach standard
// output has no gap, and the failure that came first is the one reported.
bool report_failure(const char* call)
{
    const int saved = errno;
    if (std::ferror(stdout) == 0)
        static_cast<void>(std::fflush(stdout));
    errno = saved;
    std::perror(call);
    return true;
}

// The call to name when a transfer failed: the write of its trace or payload
// if one failed, else the transfer itself.
const char* failed_call(const char* transfer, std::FILE* output)
{
    return std::ferror(stdout) != 0 || std::ferror(output) != 0 ? "write" : transfer;
}

// Writes a received payload as one console line and flushes standard output.
// Returns false when the receive or a write failed.
bool relay_datagram(std::span<char, message_capacity> message, std::FILE* output, socket& endpoint)
{
    const int result = receive_message(message.data(), static_cast<int>(message.size()), endpoint);
    if (result < 0)
        return false;
    if (result > 0 && (std::fputs(message.data(), output) == EOF || std::fputc('\n', output) == EOF))
        return false;
    return std::fflush(stdout) == 0;
}

// Waits until a descriptor among the first count of waits is ready; with a
// piece buffered, only asks, without blocking, whether one is. A wait that
// may block comes after a flush: whenever the client sleeps, all it has
// printed is out, and a signal that ends it loses nothing. Returns the name
// of the call that failed, or nullptr.
const char* wait_ready(std::array<pollfd, 2>& waits, nfds_t count, bool buffered)
{
    if (!buffered && std::fflush(stdout) != 0)
        return "write";
    // The wait is poll, but its failure is reported as "select", the name
    // that the documented diagnostic has always given it.
    if (poll(waits.data(), count, buffered ? 0 : -1) < 0)
        return "select";
    return nullptr;
}

// Sends the next piece of input when a whole one is buffered. Returns the
// name of the call that failed, or nullptr.
const char* send_piece(line_reader& reader, std::span<char, message_capacity> message, socket endpoint,
                       std::FILE* output)
{
    if (!piece_ready(reader))
        return nullptr;
    take_piece(reader, message);
    return send_message(message.data(), endpoint) < 0 ? failed_call("sendto", output) : nullptr;
}

}  // namespace

bool message_loop(std::FILE* input, std::FILE* output, socket endpoint)
{
    std::array<char, message_capacity> message{};
    line_reader reader{};
    init_reader(reader, fileno(input));
    const bool input_is_terminal = isatty(reader.fd) == 1;
    bool input_open = true;

    // The endpoint comes first so that a wait on it alone is the first entry.
    enum : nfds_t { endpoint_slot = 0, input_slot = 1 };
    std::array<pollfd, 2> waits{};
    waits[endpoint_slot] = {endpoint.fd, POLLIN, 0};
    waits[input_slot] = {reader.fd, POLLIN, 0};

    for (;;) {
        if (input_open && input_exhausted(reader)) {
            // The last flush counts too: output that failed to go out must
            // not end with status 0.
            if (input_is_terminal)
                return std::fflush(stdout) == 0 ? false : report_failure("write");
            // A script's input has ended, but answers may still come.
            input_open = false;
        }

        // A piece already buffered goes out in this pass, so the wait leaves
        // input out.
        const bool buffered = piece_ready(reader);
        const bool wait_on_input = input_open && !buffered;
        if (const char* failed = wait_ready(waits, wait_on_input ? 2 : 1, buffered))
            return report_failure(failed);

        if (wait_on_input && waits[input_slot].revents != 0 && !fill_reader(reader))
            return report_failure("read");
        if (const char* failed = send_piece(reader, message, endpoint, output))
            return report_failure(failed);

        if (waits[endpoint_slot].revents != 0 && !relay_datagram(message, output, endpoint))
            return report_failure(failed_call("recvfrom", output));
    }
}

}  // namespace udp

int main(int argc, char* argv[])
{
    const char* host = udp::default_host;
    int port = udp::default_port;
    if (argc == 2 || argc == 3)
        host = argv[1];
    // The port is read as atoi reads it ("80x" is 80, "x" is 0); users and
    // scripts rely on that, so no stricter parse takes its place.
    if (argc == 3)
        port = std::atoi(argv[2]);  // NOLINT(cert-err34-c)

    const udp::socket endpoint = udp::init_connection(host, port);
    if (endpoint.fd == -1)
        return EXIT_FAILURE;

    const bool failed = udp::message_loop(stdin, stdout, endpoint);
    udp::close_connection(endpoint);
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
