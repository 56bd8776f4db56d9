#include "trace.hpp"

#include <array>

namespace udp {

void put_trace_prefix(std::string_view verb, std::uint16_t port, std::FILE* stream)
{
    // "recv " or "send ", at most five digits, then " : ".
    std::array<char, 32> text{};
    std::size_t length = verb.copy(text.data(), 16);
    text[length++] = ' ';

    std::array<char, 5> digits{};
    std::size_t count = 0;
    unsigned value = port;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        text[length++] = digits[--count];

    text[length++] = ' ';
    text[length++] = ':';
    text[length++] = ' ';
    fwrite_unlocked(text.data(), 1, length, stream);
}

}  // namespace udp
