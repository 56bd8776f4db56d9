// Received payloads as a terminal may show them: every control made visible,
// so that no datagram can move the cursor, set a title, write the clipboard
// or make the terminal answer as if the user had typed.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace udp {

// The longest form that one unit of a payload takes once escaped: "\u009b"
// for a UTF-8 encoded C1 control. An output chunk must hold at least this.
inline constexpr std::size_t longest_escape = 6;

// How far one call of escape_controls got.
struct escape_progress {
    std::size_t taken;    // bytes of the payload consumed
    std::size_t written;  // bytes of out filled
};

// Writes the start of payload into out in its inert form, whole units only,
// until out or payload runs short; the caller writes out and calls again with
// the rest of payload. Tab, line feed, printable ASCII, valid UTF-8 and bytes
// 0xa0 to 0xff outside it pass unchanged. The other C0 controls and DEL take
// caret notation as cat -v shows them (ESC is "^[", DEL "^?"); a carriage
// return does too, unless a line feed comes next, inside payload or, when
// line_break_follows, right after it. A C1 control shows as "\u0080" to
// "\u009f" when UTF-8 encoded, and a byte 0x80 to 0x9f outside valid UTF-8 as
// "\x80" to "\x9f". Payload is taken as whole: a UTF-8 sequence cut at its
// end is not valid. Nothing is allocated; with out shorter than
// longest_escape a call may take nothing.
[[nodiscard]] escape_progress escape_controls(std::string_view payload, bool line_break_follows,
                                              std::span<char> out);

}  // namespace udp
