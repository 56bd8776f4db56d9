#include "traces.hpp"

namespace test {

std::string trace(std::string_view verb, std::uint16_t port, std::string_view text)
{
    return trace(verb, std::to_string(port), text);
}

std::string trace(std::string_view verb, std::string_view port, std::string_view text)
{
    std::string line(verb);
    line += ' ';
    line += port;
    line += " : ";
    line += text;
    return line;
}

}  // namespace test
