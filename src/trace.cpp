/*
 * Assembles the prefix in a fixed stack buffer, then hands it to the stream in one fwrite.
 */
#include "trace.hpp"

#include <array>
#include <charconv>

namespace udp {

bool put_trace_prefix(std::string_view verb, std::uint16_t port, std::FILE* stream)
{
    // "recv " or "send ", at most five digits, then " : ".
    constexpr std::size_t longest_verb = 16;
    constexpr std::string_view separator = " : ";
    // At worst 16 + 1 + 5 + 3 = 25 bytes, so to_chars below cannot run out of room.
    std::array<char, 32> text{};
    char* const end = text.data() + text.size();

    // A longer verb is cut at 16 bytes, which keeps that bound.
    char* next = text.data() + verb.copy(text.data(), longest_verb);
    *next++ = ' ';
    next = std::to_chars(next, end, port).ptr;
    next += separator.copy(next, separator.size());

    const auto length = static_cast<std::size_t>(next - text.data());
    return std::fwrite(text.data(), 1, length, stream) == length;
}

}  // namespace udp
