#include "console.hpp"

#include "inert_text.hpp"

#include <unistd.h>

#include <array>
#include <charconv>

namespace udp {
namespace {

// Standard output is one per process, and so is the record of what became of
// the writes to it. Constant-initialised, so that its first use needs no
// guard from the C++ runtime library, which the client does not load.
constinit console standard_console{nullptr, false, false};

// Writes text to stream; returns false, and marks out as failed, when not
// all of it went into the stream.
bool put_text(console& out, std::FILE* stream, std::string_view text)
{
    if (std::fwrite(text.data(), 1, text.size(), stream) == text.size())
        return true;
    out.failed = true;
    return false;
}

// Writes "<verb> <port> : " to standard output, the same text that
// printf("<verb> %d : ", port) gives, without parsing a format per line.
bool put_trace_prefix(console& out, std::string_view verb, std::uint16_t port)
{
    // "recv " or "send ", at most five digits, then " : ".
    constexpr std::size_t longest_verb = 16;
    constexpr std::string_view separator = " : ";
    std::array<char, 32> text{};
    char* const end = text.data() + text.size();

    char* next = text.data() + verb.copy(text.data(), longest_verb);
    *next++ = ' ';
    next = std::to_chars(next, end, port).ptr;
    next += separator.copy(next, separator.size());

    return put_text(out, stdout, {text.data(), static_cast<std::size_t>(next - text.data())});
}

// Writes payload to the payload stream in its inert form, chunk by chunk
// through the stream's buffer; the line break that put_payload writes after
// it lets a CRLF ending stand. Returns false, and marks out as failed, when a
// write failed.
bool put_inert_text(console& out, std::string_view payload)
{
    // A 1023-byte payload of raw C1 bytes, the widest case, takes four chunks.
    std::array<char, 1024> chunk{};
    while (!payload.empty()) {
        const escape_progress progress = escape_controls(payload, true, chunk);
        if (!put_text(out, out.payloads, {chunk.data(), progress.written}))
            return false;
        payload.remove_prefix(progress.taken);
    }
    return true;
}

}  // namespace

console& process_console()
{
    return standard_console;
}

void start_console(console& out, std::FILE* payloads)
{
    out.payloads = payloads;
    out.payloads_on_terminal = isatty(fileno(payloads)) == 1;
    out.failed = false;
}

bool put_send_trace(console& out, std::uint16_t port, std::string_view text)
{
    return put_trace_prefix(out, "send", port) && put_text(out, stdout, text);
}

bool put_receive_trace(console& out, std::uint16_t port)
{
    return put_trace_prefix(out, "recv", port);
}

bool put_payload(console& out, std::string_view payload)
{
    if (!(out.payloads_on_terminal ? put_inert_text(out, payload) : put_text(out, out.payloads, payload)))
        return false;
    if (std::fputc('\n', out.payloads) != EOF)
        return true;
    out.failed = true;
    return false;
}

bool flush_console(console& out)
{
    if (std::fflush(stdout) == 0)
        return true;
    out.failed = true;
    return false;
}

}  // namespace udp
