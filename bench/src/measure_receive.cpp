// Receive: the program sends one line so that the flood server learns its
// address; the server then sends datagrams, never more than a window ahead of
// what the program has printed, so that none is lost.

#include "child.hpp"
#include "loopback.hpp"
#include "measurements.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

namespace bench {

run_result measure_receive(const program& subject, const settings& options)
{
    run_result result;
    const int server = open_loopback_socket(0);
    const std::uint16_t port = local_port(server);

    child program;
    if (!start_child(program, expand_args(subject, port), true, false)) {
        close(server);
        result.note = "could not start";
        return result;
    }

    sockaddr_storage client{};
    socklen_t client_length = sizeof client;
    std::array<char, 2048> buffer{};
    const bool introduced = write(program.input, "hello\n", 6) == 6 && wait_readable(server, 5000) &&
                            recvfrom(server, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&client), &client_length) >= 0;
    if (!introduced) {
        stop_child(program);
        close(server);
        result.note = "its first line did not arrive";
        return result;
    }

    std::string payload(line_length - 1, 'f');
    payload += answer_mark;
    const long total = options.receive_datagrams;
    long sent = 0;
    long seen = 0;
    bool stalled = false;
    const auto start = clock_type::now();
    while (seen < total) {
        while (sent < total && sent - seen < options.receive_window) {
            sendto(server, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                   client_length);
            ++sent;
        }
        if (!wait_readable(program.output, 5000)) {
            stalled = true;
            break;
        }
        const ssize_t count = read(program.output, buffer.data(), buffer.size());
        if (count <= 0) {
            stalled = true;
            break;
        }
        seen += std::count(buffer.data(), buffer.data() + count, answer_mark);
    }
    const auto end = clock_type::now();
    stop_child(program);
    close(server);

    if (stalled) {
        result.note = "stalled after " + std::to_string(seen) + " datagrams";
        return result;
    }
    result.figures["datagrams_per_s"] = static_cast<double>(total) / seconds_between(start, end);
    return result;
}

}  // namespace bench
