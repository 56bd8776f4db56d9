/*
 * Turns raw bytes into text fit for failure messages. One escaping loop does the work; the tail
 * and quoted forms pass their bytes through it, so a given byte reads alike in all three.
 */
#include "printable.hpp"

#include <array>
#include <cstdio>

namespace test {

std::string printable(std::string_view bytes, std::size_t limit)
{
    std::string text;
    for (const char c : bytes.substr(0, limit)) {
        // Unsigned, so that 0xff prints as \xff; a negative char would widen to ffffffff.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') {
            text += "\\n";
        } else if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += c;
        } else {
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
            text += escaped.data();
        }
    }
    if (bytes.size() > limit)
        text += "... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

std::string printable_tail(std::string_view bytes, std::size_t limit)
{
    const std::size_t start = bytes.size() > limit ? bytes.size() - limit : 0;
    // Appended, not "..." + text: GCC 12 at -O3 warns of a false overlap in
    // operator+ of a literal and a temporary string.
    std::string text = start > 0 ? "..." : "";
    // No more than limit bytes go in, so printable adds no length note: 250 bytes at limit 200
    // start at 50.
    text += printable(bytes.substr(start), limit);
    return text;
}

std::string quoted(std::string_view bytes, std::size_t limit)
{
    std::string text = "'";
    text += printable(bytes, limit);
    text += '\'';
    return text;
}

}  // namespace test
