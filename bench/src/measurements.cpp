/*
 * Puts the server's port into a copy of a program's arguments, leaving the program's own list
 * reusable.
 */
#include "measurements.hpp"

namespace bench {

std::vector<std::string> fill_port(std::vector<std::string> args, std::uint16_t port)
{
    constexpr std::string_view placeholder = "{port}";
    // Searching again from the start ends, because digits never form a new placeholder.
    for (std::string& arg : args)
        for (std::size_t at = arg.find(placeholder); at != std::string::npos; at = arg.find(placeholder))
            arg.replace(at, placeholder.size(), std::to_string(port));
    return args;
}

std::vector<std::string> expand_args(const program& subject, std::uint16_t port)
{
    return fill_port(subject.args, port);
}

}  // namespace bench
