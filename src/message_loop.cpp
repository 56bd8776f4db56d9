#include "message_loop.hpp"

#include "console.hpp"
#include "limits.hpp"
#include "line_reader.hpp"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>
#include <string_view>

namespace udp {
namespace {

// The loop's waits, each in a slot of its own. A slot whose fd is -1 is one
// that poll passes over, so their order does not matter.
enum : std::size_t { endpoint_slot, input_slot, wait_count };
using wait_list = std::array<pollfd, wait_count>;

// Reports the failed call as perror does. The traces already printed go out
// first, so that the line whose send failed stands before the reason; after
// a failed write nothing more is tried, so that what did reach standard
// output has no gap, and the failure that came first is the one reported.
void report_failure(console& out, const char* call)
{
    const int saved = errno;
    if (!console_failed(out))
        static_cast<void>(flush_console(out));
    errno = saved;
    std::perror(call);
}

// The call to name when a transfer failed: the write of its trace or payload
// if one failed, else the transfer itself.
const char* failed_call(const console& out, const char* transfer)
{
    return console_failed(out) ? "write" : transfer;
}

// What a piece that the socket could not take is waiting for.
enum class send_wait {
    none,      // no piece is waiting
    writable,  // the socket's send buffer was full (EAGAIN): POLLOUT tells when it has room
    pause,     // an interface queue was full (ENOBUFS), which no readiness tells the end of
};

// The piece on its way out. It has storage of its own, because datagrams are
// still received into the message buffer while it waits; and it keeps the
// endpoint as its trace named it, because a datagram from the server may
// move the peer meanwhile, and the line must go where its trace said.
struct outgoing_piece {
    std::array<char, message_capacity> text;
    socket endpoint;  // the endpoint when its trace was printed
    send_wait waiting;
    int pause_ms;                        // the pause after the last ENOBUFS; 0 once a send goes through
    std::chrono::nanoseconds pause_end;  // when that pause is over, on the monotonic clock
};

// Reads the monotonic clock, which no change of the system's time moves.
// Returns false when it cannot be read (errno set).
bool read_monotonic_clock(std::chrono::nanoseconds& now)
{
    timespec reading{};
    if (clock_gettime(CLOCK_MONOTONIC, &reading) != 0)
        return false;
    now = std::chrono::seconds(reading.tv_sec) + std::chrono::nanoseconds(reading.tv_nsec);
    return true;
}

// The whole milliseconds of piece's pause still to run, rounded up, so that
// a wait for them never ends before the pause does: rounded down, the last
// fraction of a millisecond would be waited out by waits of 0 ms that return
// at once. Returns -1 when the clock cannot be read (errno set).
int pause_left_ms(const outgoing_piece& piece)
{
    std::chrono::nanoseconds now{};
    if (!read_monotonic_clock(now))
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(piece.pause_end - now);
    return static_cast<int>(std::max(left.count(), std::chrono::milliseconds::rep{0}));
}

// Makes this pass wait for what it can handle, and sets timeout_ms, the
// wait's timeout in milliseconds: 0 while a buffered piece is to go out in
// this pass, so the wait only asks; what is left of the pause after ENOBUFS;
// else -1, no limit. Input is waited on only when a read may be needed: not
// while a piece is buffered, which goes out in this pass, nor while one waits
// for the socket, nor once input has ended. POLLOUT is asked for only while a
// piece waits for room in the send buffer, and the clock is read only while
// one waits out a pause, so that the usual pass costs nothing more. Returns
// the name of the call that failed, or nullptr.
const char* choose_waits(wait_list& waits, const line_reader& reader, bool input_open,
                         const outgoing_piece& piece, int& timeout_ms)
{
    const bool idle = piece.waiting == send_wait::none;
    waits[input_slot].fd = input_open && idle && !piece_ready(reader) ? reader.fd : -1;
    waits[endpoint_slot].events = piece.waiting == send_wait::writable ? POLLIN | POLLOUT : POLLIN;
    if (piece.waiting == send_wait::pause) {
        timeout_ms = pause_left_ms(piece);
        return timeout_ms < 0 ? "clock_gettime" : nullptr;
    }
    timeout_ms = idle && piece_ready(reader) ? 0 : -1;
    return nullptr;
}

// Waits until a descriptor in waits is ready or timeout_ms passes (-1: no
// limit). A wait that may sleep comes after a flush: whenever the client
// sleeps, all it has printed is out, and a signal that ends it loses nothing.
// Returns the name of the call that failed, or nullptr.
const char* wait_ready(wait_list& waits, console& out, int timeout_ms)
{
    if (timeout_ms != 0 && !flush_console(out))
        return "write";
    // The wait is poll, but its failure is reported as "select", the name
    // that the documented diagnostic has always given it.
    if (poll(waits.data(), waits.size(), timeout_ms) < 0)
        return "select";
    return nullptr;
}

// Reads what input has for the reader when the wait found it ready. Returns
// the name of the call that failed, or nullptr.
const char* read_input(const wait_list& waits, line_reader& reader)
{
    if (waits[input_slot].revents == 0)
        return nullptr;
    return fill_reader(reader) ? nullptr : "read";
}

// Records how a send of piece ended. A send that would block, or that found
// an interface queue full, leaves the piece waiting to be tried again; the
// pause after ENOBUFS doubles with each such failure in a row, and runs from
// the failure on. Returns the name of the call that failed for good, or
// nullptr.
const char* settle_send(outgoing_piece& piece, int result, const console& out)
{
    if (result == 0) {
        piece.waiting = send_wait::none;
        piece.pause_ms = 0;
        return nullptr;
    }
    // A failed write of the trace may leave EAGAIN too; it is no send's.
    if (console_failed(out))
        return "write";
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        piece.waiting = send_wait::writable;
        return nullptr;
    }
    if (errno == ENOBUFS) {
        piece.waiting = send_wait::pause;
        piece.pause_ms =
            piece.pause_ms == 0 ? first_send_pause_ms : std::min(piece.pause_ms * 2, longest_send_pause_ms);
        std::chrono::nanoseconds now{};
        if (!read_monotonic_clock(now))
            return "clock_gettime";
        piece.pause_end = now + std::chrono::milliseconds(piece.pause_ms);
        return nullptr;
    }
    return "sendto";
}

// Tries the waiting piece again when the wait says the socket may take it, or
// its pause is over; else sends the next piece of input when a whole one is
// buffered, its trace first. A datagram that ends the wait before the pause
// is over does not shorten it. Nothing is read or sent past a waiting piece,
// so lines keep their order and input waits in the pipe. Returns the name of
// the call that failed, or nullptr.
const char* send_piece(const wait_list& waits, line_reader& reader, outgoing_piece& piece, socket endpoint,
                       const console& out)
{
    if (piece.waiting == send_wait::writable && (waits[endpoint_slot].revents & (POLLOUT | POLLERR)) == 0)
        return nullptr;
    if (piece.waiting == send_wait::pause) {
        const int left_ms = pause_left_ms(piece);
        if (left_ms < 0)
            return "clock_gettime";
        if (left_ms > 0)
            return nullptr;
    }
    if (piece.waiting != send_wait::none)
        return settle_send(piece, send_datagram(std::string_view{piece.text.data()}, piece.endpoint), out);
    if (!piece_ready(reader))
        return nullptr;
    take_piece(reader, piece.text);
    piece.endpoint = endpoint;
    return settle_send(piece, send_message(piece.text.data(), endpoint), out);
}

// Takes the datagram that the wait found waiting and writes its payload as
// one console line. Returns the name of the call that failed, or nullptr.
const char* relay_datagram(const wait_list& waits, std::span<char, message_capacity> message,
                           socket& endpoint, console& out)
{
    // POLLOUT alone is the waiting piece's business; anything else, an
    // error included, is for the receive to take or report.
    if ((waits[endpoint_slot].revents & ~POLLOUT) == 0)
        return nullptr;
    const int result = receive_message(message.data(), static_cast<int>(message.size()), endpoint);
    // The payload ends at its first zero byte, as the text it is taken as.
    if (result < 0 || (result > 0 && !put_payload(out, std::string_view{message.data()})) ||
        !flush_console(out))
        return failed_call(out, "recvfrom");
    return nullptr;
}

}  // namespace

int message_loop(std::FILE* input, std::FILE* output, socket endpoint)
{
    console& out = process_console();
    start_console(out, output);
    std::array<char, message_capacity> message{};
    outgoing_piece piece{};  // none waiting, no pause
    // The reader's 64 KiB live in static storage, not on the stack, so that
    // the client runs within a stack limit as small as nc's; the loop runs
    // once in a process, so no other call shares them.
    static line_reader reader{};
    init_reader(reader, fileno(input));
    const bool input_is_terminal = isatty(reader.fd) == 1;
    bool input_open = true;

    wait_list waits{};
    waits[endpoint_slot] = {endpoint.fd, POLLIN, 0};
    waits[input_slot] = {reader.fd, POLLIN, 0};

    for (;;) {
        // A piece still waiting for the socket goes out before the end.
        if (input_open && input_exhausted(reader) && piece.waiting == send_wait::none) {
            // The last flush counts too: output that failed to go out must
            // not end with status 0.
            if (input_is_terminal) {
                if (flush_console(out))
                    return EXIT_SUCCESS;
                report_failure(out, "write");
                return EXIT_FAILURE;
            }
            // A script's input has ended, but answers may still come.
            input_open = false;
        }

        int timeout_ms = -1;
        const char* failed = choose_waits(waits, reader, input_open, piece, timeout_ms);
        if (failed == nullptr)
            failed = wait_ready(waits, out, timeout_ms);
        if (failed == nullptr)
            failed = read_input(waits, reader);
        if (failed == nullptr)
            failed = send_piece(waits, reader, piece, endpoint, out);
        if (failed == nullptr)
            failed = relay_datagram(waits, message, endpoint, out);
        if (failed != nullptr) {
            report_failure(out, failed);
            return EXIT_FAILURE;
        }
    }
}

}  // namespace udp
