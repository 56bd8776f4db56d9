#include "message_loop.hpp"

#include "console.hpp"
#include "limits.hpp"
#include "line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

// Makes this pass wait on input only when a read may be needed: a piece
// already buffered goes out in this pass, and input that has ended is not
// waited on again.
void choose_waits(wait_list& waits, const line_reader& reader, bool input_open)
{
    const bool wait_on_input = input_open && !piece_ready(reader);
    waits[input_slot].fd = wait_on_input ? reader.fd : -1;
}

// Waits until a descriptor in waits is ready; with a piece buffered, only
// asks, without blocking, whether one is. A wait that may block comes after a
// flush: whenever the client sleeps, all it has printed is out, and a signal
// that ends it loses nothing. Returns the name of the call that failed, or
// nullptr.
const char* wait_ready(wait_list& waits, console& out, bool buffered)
{
    if (!buffered && !flush_console(out))
        return "write";
    // The wait is poll, but its failure is reported as "select", the name
    // that the documented diagnostic has always given it.
    if (poll(waits.data(), waits.size(), buffered ? 0 : -1) < 0)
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

// Sends the next piece of input when a whole one is buffered. Returns the
// name of the call that failed, or nullptr.
const char* send_piece(line_reader& reader, std::span<char, message_capacity> message, socket endpoint,
                       const console& out)
{
    if (!piece_ready(reader))
        return nullptr;
    take_piece(reader, message);
    return send_message(message.data(), endpoint) < 0 ? failed_call(out, "sendto") : nullptr;
}

// Takes the datagram that the wait found waiting and writes its payload as
// one console line. Returns the name of the call that failed, or nullptr.
const char* relay_datagram(const wait_list& waits, std::span<char, message_capacity> message,
                           socket& endpoint, console& out)
{
    if (waits[endpoint_slot].revents == 0)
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
    line_reader reader{};
    init_reader(reader, fileno(input));
    const bool input_is_terminal = isatty(reader.fd) == 1;
    bool input_open = true;

    wait_list waits{};
    waits[endpoint_slot] = {endpoint.fd, POLLIN, 0};
    waits[input_slot] = {reader.fd, POLLIN, 0};

    for (;;) {
        if (input_open && input_exhausted(reader)) {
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

        choose_waits(waits, reader, input_open);
        const char* failed = wait_ready(waits, out, piece_ready(reader));
        if (failed == nullptr)
            failed = read_input(waits, reader);
        if (failed == nullptr)
            failed = send_piece(reader, message, endpoint, out);
        if (failed == nullptr)
            failed = relay_datagram(waits, message, endpoint, out);
        if (failed != nullptr) {
            report_failure(out, failed);
            return EXIT_FAILURE;
        }
    }
}

}  // namespace udp
