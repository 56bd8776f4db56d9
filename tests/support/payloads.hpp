// Test payloads shared by the suites.
#pragma once

#include <cstddef>
#include <string>

namespace test {

// count bytes of the letters a to z over and over, so that wherever a cut
// falls shows in the bytes that are left.
[[nodiscard]] inline std::string letters(std::size_t count)
{
    std::string text(count, ' ');
    for (std::size_t i = 0; i < count; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

}  // namespace test
