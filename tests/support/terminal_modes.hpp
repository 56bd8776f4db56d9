// The line discipline that a person at a terminal has, set on the master
// side of a child's pseudo-terminal.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace test {

// Puts the terminal in canonical mode, so that input arrives by whole lines
// and the end-of-file character ends input, with echo off, so that the
// output holds only what the child writes, and without output processing, so
// that a line break stays "\n". Returns the end-of-file character, or an
// empty text with the reason in why.
inline std::string set_canonical_mode(int terminal, std::string& why)
{
    termios modes{};
    if (tcgetattr(terminal, &modes) != 0) {
        why = std::string("tcgetattr: ") + std::strerror(errno);
        return {};
    }
    modes.c_lflag |= ICANON;
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(terminal, TCSANOW, &modes) != 0) {
        why = std::string("tcsetattr: ") + std::strerror(errno);
        return {};
    }
    if (modes.c_cc[VEOF] == _POSIX_VDISABLE) {
        why = "the terminal has no end-of-file character";
        return {};
    }
    return std::string(1, static_cast<char>(modes.c_cc[VEOF]));
}

}  // namespace test
