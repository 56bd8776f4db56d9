// What a UTF-8 terminal would act on in bytes written to it, told apart from
// text by a decoder of the tests' own, so that the check does not share the
// program's view of UTF-8. Header only: the fuzz target uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace test {

// The code point of the valid UTF-8 sequence of two to four bytes at the
// start of bytes, and its length; length 0 when there is none.
struct decoded {
    std::uint32_t code_point = 0;
    std::size_t length = 0;
};

[[nodiscard]] inline decoded decode_multibyte(std::string_view bytes)
{
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    std::uint32_t smallest = 0;
    if ((lead & 0xe0U) == 0xc0U) {
        length = 2;
        code_point = lead & 0x1fU;
        smallest = 0x80;
    } else if ((lead & 0xf0U) == 0xe0U) {
        length = 3;
        code_point = lead & 0x0fU;
        smallest = 0x800;
    } else if ((lead & 0xf8U) == 0xf0U) {
        length = 4;
        code_point = lead & 0x07U;
        smallest = 0x10000;
    } else {
        return {};
    }
    if (bytes.size() < length)
        return {};
    for (std::size_t index = 1; index < length; ++index) {
        const auto next = static_cast<unsigned char>(bytes[index]);
        if ((next & 0xc0U) != 0x80U)
            return {};
        code_point = code_point << 6U | (next & 0x3fU);
    }
    const bool surrogate = code_point >= 0xd800 && code_point <= 0xdfff;
    if (code_point < smallest || code_point > 0x10ffff || surrogate)
        return {};
    return {code_point, length};
}

// The offset of the first byte in shown that a UTF-8 terminal would take as
// a control, or nothing when it holds only text. Text here is printable
// ASCII, tab, line feed, a carriage return right before a line feed (or at
// the end when line_break_follows), valid UTF-8 other than the C1 controls,
// and bytes 0xa0 to 0xff outside valid UTF-8, which a terminal shows as a
// replacement character.
[[nodiscard]] inline std::optional<std::size_t> first_control(std::string_view shown, bool line_break_follows)
{
    std::size_t index = 0;
    while (index < shown.size()) {
        const auto byte = static_cast<unsigned char>(shown[index]);
        if (byte == '\r') {
            const bool ends_line = index + 1 < shown.size() ? shown[index + 1] == '\n' : line_break_follows;
            if (!ends_line)
                return index;
        } else if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) {
            return index;
        } else if (byte >= 0x80) {
            const decoded sequence = decode_multibyte(shown.substr(index));
            if (sequence.length == 0 && byte < 0xa0)
                return index;
            if (sequence.code_point >= 0x80 && sequence.code_point < 0xa0)
                return index;
            index += sequence.length == 0 ? 1 : sequence.length;
            continue;
        }
        ++index;
    }
    return std::nullopt;
}

}  // namespace test
