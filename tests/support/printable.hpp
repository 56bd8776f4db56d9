// Bytes as failure messages show them: every byte outside printable ASCII
// escaped, so that a line break, a NUL or a terminal escape in a payload
// reads plainly and cannot garble the test's own output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test {

// bytes with a line break as \n, a backslash and every byte outside
// printable ASCII as \xNN; past limit bytes, the rest is cut and the full
// length told.
[[nodiscard]] std::string printable(std::string_view bytes, std::size_t limit = 200);
// The same for the last limit bytes.
[[nodiscard]] std::string printable_tail(std::string_view bytes, std::size_t limit = 200);
// printable(bytes, limit) in single quotes.
[[nodiscard]] std::string quoted(std::string_view bytes, std::size_t limit = 200);

}  // namespace test
