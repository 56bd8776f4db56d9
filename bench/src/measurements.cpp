#include "measurements.hpp"

namespace bench {

std::vector<std::string> expand_args(const program& subject, std::uint16_t port)
{
    constexpr std::string_view placeholder = "{port}";
    std::vector<std::string> args = subject.args;
    for (std::string& arg : args)
        for (std::size_t at = arg.find(placeholder); at != std::string::npos; at = arg.find(placeholder))
            arg.replace(at, placeholder.size(), std::to_string(port));
    return args;
}

}  // namespace bench
