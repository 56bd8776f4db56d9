/*
 * Decides which client and echo server the tests run, which words go before them, and why a case
 * may have to be skipped under those words. Paths and wrappers come from the environment, read
 * again at each call, and the rest builds on them: the wrapper's first word tells an emulator from
 * another tool, and that sorts the skip reasons. An empty reason means that the case can run.
 */
#include "programs.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace test {
namespace {

// The value of the environment variable name, or fallback when it is unset or empty.
std::string environment_or(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// The words of the environment variable name, split at blanks.
std::vector<std::string> environment_words(const char* name)
{
    std::vector<std::string> words;
    const char* text = std::getenv(name);
    // An unset variable reads as empty text, which gives no words.
    std::string_view rest = text != nullptr ? text : "";
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t");
        // Only blanks are left, as after a trailing space.
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        // The last word has no blank after it, so find_first_of gives npos and min cuts it to what
        // is left: for "valgrind -q" the lengths are 8, then 2.
        const std::size_t length = std::min(rest.find_first_of(" \t"), rest.size());
        words.emplace_back(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    return words;
}

std::string_view reason_for(emulation_gap gap)
{
    switch (gap) {
    case emulation_gap::start_up_limits:
        return "the emulator starts first under the same limit and needs more of it than the case leaves";
    case emulation_gap::process_readings:
        return "/proc shows the emulator's process, not the program's";
    case emulation_gap::packet_info:
        return "the emulator does not pass IP_PKTINFO ancillary data through";
    case emulation_gap::system_calls:
        return "strace sees the emulator's system calls, not the program's alone";
    }
    // Reached only by a value that is none of the enumerators, since each case returns.
    return "the emulator cannot show it";
}

}  // namespace

std::string client_path()
{
    return environment_or("UDP_CLIENT_TEST_CLIENT_PATH", UDP_CLIENT_PATH);
}

std::string server_path()
{
    return environment_or("UDP_CLIENT_TEST_SERVER_PATH", UDP_ECHO_SERVER_PATH);
}

std::vector<std::string> wrapper_of(const std::string& path)
{
    // Paths are compared as text, so another spelling of the same file gets no wrapper; when both
    // programs share one path, the client's words win.
    if (path == client_path())
        return environment_words("UDP_CLIENT_TEST_WRAPPER");
    if (path == server_path())
        return environment_words("UDP_CLIENT_TEST_SERVER_WRAPPER");
    return {};
}

std::vector<std::string> command_words(const std::string& path, const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& outer)
{
    std::vector<std::string> words = outer;
    const std::vector<std::string> wrapper = wrapper_of(path);
    words.insert(words.end(), wrapper.begin(), wrapper.end());
    words.push_back(path);
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

bool client_wrapped()
{
    return !wrapper_of(client_path()).empty();
}

bool emulated(const std::string& path)
{
    const std::vector<std::string> wrapper = wrapper_of(path);
    if (wrapper.empty())
        return false;
    const std::string_view command = wrapper.front();
    const std::size_t slash = command.rfind('/');
    // Both /usr/bin/qemu-s390x and a bare qemu-s390x come down to qemu-s390x.
    const std::string_view name = slash == std::string_view::npos ? command : command.substr(slash + 1);
    return name.starts_with("qemu-");
}

bool under_tool(const std::string& path)
{
    return !wrapper_of(path).empty() && !emulated(path);
}

std::string emulation_skip(const std::string& path, emulation_gap gap)
{
    if (!emulated(path))
        return "";
    return std::string("cannot hold under emulation (") + wrapper_of(path).front() +
           "): " + std::string(reason_for(gap));
}

std::string start_up_limit_skip(const std::string& path, int resource, rlim_t value)
{
    // The shell that reads a launcher script moves it to descriptor 10.
    constexpr rlim_t tool_descriptors = 11;
    // Emulators go first, because under_tool is false for them and the next test would report no
    // reason.
    if (std::string why = emulation_skip(path, emulation_gap::start_up_limits); !why.empty())
        return why;
    if (!under_tool(path))
        return "";
    if (resource == RLIMIT_AS)
        return "the tool (" + wrapper_of(path).front() +
               ") needs more address space for itself than the case leaves";
    // Descriptor 10 can be opened only under a limit of at least 11, so a value of 10 gives a
    // reason and 11 does not.
    if (resource == RLIMIT_NOFILE && value < tool_descriptors)
        return "the tool (" + wrapper_of(path).front() + ") needs " + std::to_string(tool_descriptors) +
               " descriptors to start, more than the case's " + std::to_string(value);
    return "";
}

std::string user_run_skip()
{
    const std::filesystem::path client = client_path();
    const std::filesystem::path server = server_path();
    // The client's wrapper is looked at first and the server's only when the client has none, so a
    // wrapper on either side is enough to skip.
    if (const std::vector<std::string> wrapper = wrapper_of(wrapper_of(client).empty() ? server : client);
        !wrapper.empty())
        return "a user runs both programs with no wrapper, and the tests run them under '" + wrapper.front() +
               " ...'";
    if (server != client.parent_path() / "udp-echo-server" || client.filename() != "udp-client")
        return "a user runs both programs from one directory; the tests run " + client.string() + " and " +
               server.string();
    return "";
}

}  // namespace test
