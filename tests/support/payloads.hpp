// Test payloads shared by the suites: bytes whose cut shows where it fell,
// and payloads that would steer a terminal, and text that must pass it,
// with the form that a terminal is shown of each, shared by the in-process
// table of the inert form and by the client on a pseudo-terminal.
#pragma once

#include "case_names.hpp"

#include <cstddef>
#include <string>
#include <vector>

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

struct payload_case : named_row {
    std::string payload;
    std::string shown;  // what a terminal is given in its place
    bool line_break_follows = true;
};

// One row for each way that a datagram could steer a terminal: clear it and
// write in its place, set its title, write or read the clipboard, make it
// answer as if typed, overwrite the trace, ring, back up, switch character
// sets, or start a control sequence with one C1 byte (raw, encoded, or
// encoded overlong, which a lenient decoder still reads as one).
[[nodiscard]] inline std::vector<payload_case> hostile_payloads()
{
    return {
        {"CsiClear", "\x1b[2J\x1b[Hall good", "^[[2J^[[Hall good"},
        {"OscTitle", "\x1b]0;PWNED\a", "^[]0;PWNED^G"},
        {"OscClipboardSet", "\x1b]52;c;aGk=\a", "^[]52;c;aGk=^G"},
        {"OscClipboardQuery", "\x1b]52;c;?\a", "^[]52;c;?^G"},
        {"DeviceStatusReport", "\x1b[6n", "^[[6n"},
        {"DeviceAttributes", "\x1b[c", "^[[c"},
        {"IdentifyTerminal", "\x1bZ", "^[Z"},
        {"DcsString", "\x1bP$q\"p\x1b\\", "^[P$q\"p^[\\"},
        {"CarriageReturnOverwrite", "x\rrecv 6000 : all good", "x^Mrecv 6000 : all good"},
        {"BellAndBackspace", "ding\a\b\b\b\bdong", "ding^G^H^H^H^Hdong"},
        {"ShiftOutShiftInVerticalTabFormFeed",
         "a\x0e"
         "b\x0f"
         "c\vd\fe",
         "a^Nb^Oc^Kd^Le"},
        {"RawCsiByte",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"EncodedCsi",
         "\xc2\x9b"
         "2J",
         "\\u009b2J"},
        {"OverlongEncodedCsi",
         "\xf0\x80\x82\x9b"
         "2J",
         "\xf0\\x80\\x82\\x9b2J"},
        {"Delete", "abc\x7f", "abc^?"},
    };
}

// Text that a terminal shows as it is, and the line ending of most text
// services.
[[nodiscard]] inline std::vector<payload_case> kept_payloads()
{
    return {
        {"Utf8Text", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
        {"Tab", "name\tvalue", "name\tvalue"},
        {"CrLfEnding", "Tue Dec 22 10:00:00 2026\r\n", "Tue Dec 22 10:00:00 2026\r\n"},
    };
}

}  // namespace test
