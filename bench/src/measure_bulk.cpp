// Bulk send: a million 20-byte lines piped into the program at once; a sink
// with a large receive buffer counts what arrives until every line has come
// or nothing has come for half a second after the input ended.

#include "child.hpp"
#include "loopback.hpp"
#include "measurements.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

constexpr int sink_buffer_bytes = 256 * 1024 * 1024;
constexpr int batch = 64;
constexpr std::size_t largest_datagram = 65536;

struct sink_count {
    long lines = 0;
    long datagrams = 0;
    long bytes = 0;
    clock_type::time_point last{};
};

// Receives in batches until expected lines have come, or the input has been
// written and the sink has been idle for 500 ms, or 60 s have passed.
sink_count drain_sink(int fd, long expected, const std::atomic<bool>& input_written)
{
    static std::array<std::array<char, largest_datagram>, batch> buffers;
    std::array<iovec, batch> vectors{};
    std::array<mmsghdr, batch> headers{};
    for (int i = 0; i < batch; ++i) {
        vectors[i] = {buffers[i].data(), buffers[i].size()};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }

    sink_count count;
    const auto start = clock_type::now();
    // The sink spins rather than sleeps: a sleeping receiver makes every
    // sendto pay for waking it, which is the sink's cost, not the sender's.
    auto idle_since = clock_type::now();
    while (count.lines < expected) {
        const int received = recvmmsg(fd, headers.data(), batch, MSG_DONTWAIT, nullptr);
        if (received <= 0) {
            const auto now = clock_type::now();
            if (!input_written.load())
                idle_since = now;
            if (seconds_between(idle_since, now) > 0.5 || seconds_between(start, now) > 60)
                break;
            continue;
        }
        idle_since = clock_type::now();
        count.last = clock_type::now();
        for (int i = 0; i < received; ++i) {
            const char* data = buffers[i].data();
            const unsigned length = headers[i].msg_len;
            count.lines += std::count(data, data + length, '\n');
            count.bytes += length;
        }
        count.datagrams += received;
    }
    return count;
}

// The input: line_length bytes per line, numbered so that no two are alike.
const std::string& bulk_input(int lines)
{
    static std::string text;
    if (text.size() != static_cast<std::size_t>(lines) * line_length) {
        text.clear();
        text.reserve(static_cast<std::size_t>(lines) * line_length);
        char line[line_length + 1];
        for (int i = 0; i < lines; ++i) {
            std::snprintf(line, sizeof line, "line %014d\n", i);
            text.append(line, line_length);
        }
    }
    return text;
}

// Writes all of text; stops early when the program has closed its input.
void write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count =
            write(fd, text.data() + done, std::min<std::size_t>(text.size() - done, 1 << 20));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        done += static_cast<std::size_t>(count);
    }
}

}  // namespace

run_result measure_bulk(const program& subject, const settings& options)
{
    run_result result;
    const std::string& input = bulk_input(options.bulk_lines);
    const int sink = open_loopback_socket(sink_buffer_bytes);
    const std::uint16_t port = local_port(sink);

    child program;
    if (!start_child(program, expand_args(subject, port), {})) {
        close(sink);
        result.note = "could not start";
        return result;
    }
    // A larger pipe lets the writer run ahead, so that the program, not the
    // writer, sets the pace.
    fcntl(program.input, F_SETPIPE_SZ, 1 << 20);

    std::atomic<bool> input_written{false};
    sink_count count;
    std::thread counter([&] { count = drain_sink(sink, options.bulk_lines, input_written); });
    const auto start = clock_type::now();
    write_all(program.input, input);
    input_written.store(true);
    counter.join();
    const child_usage usage = stop_child(program);
    close(sink);

    if (count.datagrams == 0) {
        result.note = "nothing arrived";
        return result;
    }
    const double elapsed = seconds_between(start, count.last);
    result.figures["lines_per_s"] = static_cast<double>(count.lines) / elapsed;
    result.figures["datagrams_per_s"] = static_cast<double>(count.datagrams) / elapsed;
    result.figures["lines_lost"] = static_cast<double>(options.bulk_lines - count.lines);
    // 128 + SIGTERM is socat's answer to being stopped; anything else below
    // that is the program giving up on its own, such as a failed send.
    if (usage.exit_status > 0 && usage.exit_status < 128)
        result.note = "ended by itself with status " + std::to_string(usage.exit_status);
    return result;
}

}  // namespace bench
