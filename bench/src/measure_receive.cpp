// Receive: the program sends one line so that the flood server learns its
// address; the server then sends datagrams, never more than a window ahead of
// what the program has printed, so that none is lost.

#include "child.hpp"
#include "loopback.hpp"
#include "measurements.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

// Two senders where the cores allow it besides the program and the reader.
int flood_threads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return cores >= 4 ? 2 : 1;
}

}  // namespace

run_result measure_receive(const program& subject, const settings& options)
{
    run_result result;
    const int server = open_loopback_socket(0);
    const std::uint16_t port = local_port(server);

    child program;
    if (!start_child(program, expand_args(subject, port), {.capture_output = true})) {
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
    std::atomic<long> claimed{0};
    std::atomic<long> seen{0};
    std::atomic<bool> stalled{false};

    // A loopback sendto costs the sender more than the receive costs the
    // program, so one sending thread would set the pace itself; several share
    // the socket and the window.
    const auto send_share = [&] {
        for (long number = claimed.fetch_add(1); number < total; number = claimed.fetch_add(1)) {
            while (number - seen.load(std::memory_order_acquire) >= options.receive_window) {
                if (stalled.load())
                    return;
                sched_yield();
            }
            sendto(server, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                   client_length);
        }
    };
    const auto start = clock_type::now();
    std::vector<std::thread> senders;
    senders.reserve(static_cast<std::size_t>(flood_threads()));
    for (int i = 0; i < flood_threads(); ++i)
        senders.emplace_back(send_share);
    while (seen.load() < total) {
        if (!wait_readable(program.output, 5000)) {
            stalled.store(true);
            break;
        }
        const ssize_t count = read(program.output, buffer.data(), buffer.size());
        if (count <= 0) {
            stalled.store(true);
            break;
        }
        seen.fetch_add(std::count(buffer.data(), buffer.data() + count, answer_mark),
                       std::memory_order_release);
    }
    const auto end = clock_type::now();
    for (std::thread& sender : senders)
        sender.join();
    stop_child(program);
    close(server);

    if (stalled.load()) {
        result.note = "stalled after " + std::to_string(seen.load()) + " datagrams";
        return result;
    }
    result.figures["datagrams_per_s"] = static_cast<double>(total) / seconds_between(start, end);
    return result;
}

}  // namespace bench
