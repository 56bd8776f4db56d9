// Ping-pong: one line in, wait for its answer on the program's output, the
// next line. An echo thread answers each datagram from the port it was sent
// to (the peers connect their sockets and would drop anything else).

#include "child.hpp"
#include "loopback.hpp"
#include "measurements.hpp"
#include "stats.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

namespace bench {
namespace {

// Answers every datagram with the mark and its text less the line break,
// until stop is set and a datagram wakes it.
void serve_echo(int fd, const std::atomic<bool>& stop)
{
    std::array<char, 2048> in{};
    std::array<char, 2048> out{};
    out[0] = answer_mark;
    for (;;) {
        sockaddr_storage sender{};
        socklen_t length = sizeof sender;
        const ssize_t count =
            recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (stop.load())
            return;
        if (count < 0)
            continue;
        std::size_t text = static_cast<std::size_t>(count);
        if (text > 0 && in[text - 1] == '\n')
            --text;
        std::copy_n(in.data(), text, out.data() + 1);
        sendto(fd, out.data(), text + 1, 0, reinterpret_cast<const sockaddr*>(&sender), length);
    }
}

void wake_echo(std::uint16_t port)
{
    const int fd = open_loopback_socket(0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(port);
    sendto(fd, "", 0, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    close(fd);
}

// Reads the program's output until answers marks have been seen in all.
class answer_reader {
public:
    explicit answer_reader(int fd) : fd_(fd) {}

    // Returns false when no answer came within 5 s or the output ended.
    bool await(long answers)
    {
        while (seen_ < answers) {
            if (!wait_readable(fd_, 5000))
                return false;
            const ssize_t count = read(fd_, buffer_.data(), buffer_.size());
            if (count <= 0)
                return false;
            seen_ += std::count(buffer_.data(), buffer_.data() + count, answer_mark);
        }
        return true;
    }

private:
    int fd_;
    long seen_ = 0;
    std::array<char, 65536> buffer_{};
};

bool send_line(int fd, long number)
{
    char line[line_length + 1];
    std::snprintf(line, sizeof line, "ping %014ld\n", number);
    return write(fd, line, line_length) == line_length;
}

}  // namespace

run_result measure_ping_pong(const program& subject, const settings& options)
{
    run_result result;
    const int server = open_loopback_socket(0);
    const std::uint16_t port = local_port(server);
    std::atomic<bool> stop{false};
    std::thread echo(serve_echo, server, std::cref(stop));

    child program;
    if (!start_child(program, expand_args(subject, port),
                     {.capture_output = true, .count_syscalls = options.count_syscalls})) {
        result.note = "could not start";
    } else {
        answer_reader reader(program.output);
        long round = 0;
        bool ok = true;
        for (; ok && round < options.warm_up_rounds; ++round)
            ok = send_line(program.input, round) && reader.await(round + 1);

        std::vector<double> latencies;
        latencies.reserve(static_cast<std::size_t>(options.ping_pong_rounds));
        const auto calls_before = program.counter.read_count();
        const auto start = clock_type::now();
        for (int measured = 0; ok && measured < options.ping_pong_rounds; ++measured, ++round) {
            const auto sent = clock_type::now();
            ok = send_line(program.input, round) && reader.await(round + 1);
            latencies.push_back(seconds_between(sent, clock_type::now()) * 1e6);
        }
        const auto end = clock_type::now();
        const auto calls_after = program.counter.read_count();

        const child_usage usage = stop_child(program);
        if (!ok) {
            result.note = "no answer within 5 s after round " + std::to_string(round);
        } else {
            const double rounds = options.ping_pong_rounds;
            result.figures["round_trips_per_s"] = rounds / seconds_between(start, end);
            result.figures["p50_us"] = percentile(latencies, 0.50);
            result.figures["p99_us"] = percentile(latencies, 0.99);
            if (program.counting && calls_before && calls_after)
                result.figures["syscalls_per_round_trip"] =
                    static_cast<double>(*calls_after - *calls_before) / rounds;
            result.figures["max_rss_kib"] = static_cast<double>(usage.max_rss_kib);
            if (usage.vm_hwm_kib > 0)  // 0: /proc was unreadable, the program already gone
                result.figures["vm_hwm_kib"] = static_cast<double>(usage.vm_hwm_kib);
        }
    }
    stop_child(program);
    stop.store(true);
    wake_echo(port);
    echo.join();
    close(server);
    return result;
}

}  // namespace bench
