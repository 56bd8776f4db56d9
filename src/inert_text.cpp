#include "inert_text.hpp"

#include <array>
#include <cstring>

namespace udp {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr unsigned char delete_character = 0x7f;
constexpr unsigned char first_c1 = 0x80;
constexpr unsigned char last_c1 = 0x9f;

// One unit of a payload and the bytes that stand for it: its own bytes, or
// an escape built in form.
struct unit {
    std::size_t length = 1;  // bytes of the payload that it covers
    std::size_t shown = 0;   // bytes of form, or 0 when the unit passes as it is
    std::array<char, longest_escape> form{};
};

[[nodiscard]] unsigned char byte_at(std::string_view bytes, std::size_t index)
{
    return static_cast<unsigned char>(bytes[index]);
}

// The length of the valid UTF-8 sequence of two to four bytes at the start of
// bytes, or 0 when none starts there. Overlong forms, surrogates and code
// points past U+10FFFF are not valid.
[[nodiscard]] std::size_t multibyte_length(std::string_view bytes)
{
    const unsigned char lead = byte_at(bytes, 0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : low;
        high = lead == 0xed ? 0x9f : high;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : low;
        high = lead == 0xf4 ? 0x8f : high;
    } else {
        return 0;
    }
    if (bytes.size() < length || byte_at(bytes, 1) < low || byte_at(bytes, 1) > high)
        return 0;
    for (std::size_t index = 2; index < length; ++index)
        if ((byte_at(bytes, index) & 0xc0) != 0x80)
            return 0;
    return length;
}

// "^X" for a C0 control or DEL, as cat -v writes them.
void put_caret(unit& found, unsigned char control)
{
    found.form[0] = '^';
    found.form[1] = static_cast<char>(control ^ 0x40);
    found.shown = 2;
}

// prefix and the two hex digits of a C1 control: "\x9b" or "\u009b".
void put_hex(unit& found, std::string_view prefix, unsigned char control)
{
    std::size_t next = prefix.copy(found.form.data(), prefix.size());
    found.form[next++] = hex_digits[control >> 4];
    found.form[next++] = hex_digits[control & 0x0f];
    found.shown = next;
}

// The unit at the start of rest, which is not empty.
[[nodiscard]] unit next_unit(std::string_view rest, bool line_break_follows)
{
    unit found{};
    const unsigned char lead = byte_at(rest, 0);
    if (lead == '\r') {
        // A carriage return before a line feed only ends a line (CRLF);
        // anywhere else it would let the text after it overwrite the trace.
        const bool ends_line = rest.size() > 1 ? rest[1] == '\n' : line_break_follows;
        if (!ends_line)
            put_caret(found, lead);
    } else if ((lead < 0x20 && lead != '\t' && lead != '\n') || lead == delete_character) {
        put_caret(found, lead);
    } else if (lead >= first_c1) {
        found.length = multibyte_length(rest);
        if (found.length == 0) {
            // A byte outside valid UTF-8: one from 0x80 to 0x9f is a C1
            // control to a terminal that reads it alone; above, it is text.
            found.length = 1;
            if (lead <= last_c1)
                put_hex(found, "\\x", lead);
        } else if (lead == 0xc2 && byte_at(rest, 1) <= last_c1) {
            put_hex(found, "\\u00", byte_at(rest, 1));
        }
    }
    return found;
}

}  // namespace

escape_progress escape_controls(std::string_view payload, bool line_break_follows, std::span<char> out)
{
    escape_progress progress{0, 0};
    while (progress.taken < payload.size()) {
        const std::string_view rest = payload.substr(progress.taken);
        const unit found = next_unit(rest, line_break_follows);
        const char* const source = found.shown == 0 ? rest.data() : found.form.data();
        const std::size_t size = found.shown == 0 ? found.length : found.shown;
        if (out.size() - progress.written < size)
            break;
        std::memcpy(out.data() + progress.written, source, size);
        progress.taken += found.length;
        progress.written += size;
    }
    return progress;
}

}  // namespace udp
