#include "syscall_trace.hpp"

#include "proc_readings.hpp"
#include "waits.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test {
namespace {

using clock = std::chrono::steady_clock;

// A log file name unique to this process and this client.
std::string new_log_path()
{
    static std::atomic<int> count{0};
    const std::string name =
        "udp-client-strace-" + std::to_string(getpid()) + "-" + std::to_string(count++) + ".log";
    return (std::filesystem::temp_directory_path() / name).string();
}

// The sanitizer options of a client under strace: LeakSanitizer cannot work
// in a traced process and would end it with a fatal error, so it is off
// there; the other suites look for leaks.
std::string traced_sanitizer_options()
{
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = "ASAN_OPTIONS=";
    if (inherited != nullptr && *inherited != '\0') {
        options += inherited;
        options += ':';
    }
    return options + "detect_leaks=0";
}

// options with strace as the outermost command: it follows the client's
// children too, logs the calls that the checks read to log, each with the
// time it began, and injects the faults that inject names.
spawn_options under_strace(spawn_options options, const std::string& log, const std::string& inject)
{
    options.outer.insert(options.outer.begin(),
                         {"strace", "-f", "-qq", "-ttt", "-o", log, "-E", traced_sanitizer_options(), "-e",
                          "trace=sendto,poll,ppoll,read", "-e", "inject=" + inject});
    return options;
}

// The number that all of text spells in decimal; empty when it spells none.
std::optional<long long> read_decimal(std::string_view text)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The time at the start of line, "SECONDS.MICROSECONDS " as -ttt writes it,
// which it takes off line; empty when line does not start so.
std::optional<std::chrono::microseconds> take_time(std::string_view& line)
{
    const std::size_t end = line.find(' ');
    const std::string_view stamp = line.substr(0, end);
    const std::size_t point = stamp.find('.');
    if (end == std::string_view::npos || point == std::string_view::npos || stamp.size() - point != 7)
        return std::nullopt;
    const std::optional<long long> seconds = read_decimal(stamp.substr(0, point));
    const std::optional<long long> micros = read_decimal(stamp.substr(point + 1));
    if (!seconds || !micros)
        return std::nullopt;
    line.remove_prefix(end + 1);
    return std::chrono::seconds(*seconds) + std::chrono::microseconds(*micros);
}

// One line of the log as a finished call; empty for a signal, an exit, or a
// call that strace split around another process's.
std::optional<traced_call> read_call(std::string_view line)
{
    // With -f each line starts with the pid, then comes the time; a trace
    // of one process has the time alone.
    if (const std::size_t digits = line.find_first_not_of("0123456789");
        digits != 0 && digits < line.size() && line[digits] == ' ') {
        const std::size_t start = line.find_first_not_of(' ', digits);
        if (start == std::string_view::npos)
            return std::nullopt;
        line.remove_prefix(start);
    }
    const std::optional<std::chrono::microseconds> time = take_time(line);
    if (!time)
        return std::nullopt;
    const std::size_t open = line.find('(');
    // strace pads a short call with spaces, so that the results line up:
    // "fcntl(4, F_GETFL)                       = 0x2 (flags O_RDWR)".
    const std::size_t equals = line.rfind(" = ");
    const std::size_t close =
        equals == std::string_view::npos ? std::string_view::npos : line.find_last_not_of(' ', equals);
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        line[close] != ')' || line.find("<unfinished") != std::string_view::npos ||
        line.find("resumed>") != std::string_view::npos)
        return std::nullopt;
    return traced_call{*time, std::string(line.substr(0, open)),
                       std::string(line.substr(open + 1, close - open - 1)),
                       std::string(line.substr(equals + 3))};
}

// The number after key in text, such as the 3 of "fd=3"; empty when key is
// not there.
std::optional<long> number_after(std::string_view text, std::string_view key)
{
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    return std::strtol(std::string(text.substr(at + key.size())).c_str(), nullptr, 10);
}

// The finished calls in the log at path, in order. getline keeps a last
// line that has no line break yet; a call in progress has no " = " and is
// left out by read_call.
std::vector<traced_call> read_calls(const std::string& path)
{
    std::ifstream log(path);
    std::vector<traced_call> found;
    std::string line;
    while (std::getline(log, line)) {
        if (std::optional<traced_call> call = read_call(line))
            found.push_back(std::move(*call));
    }
    return found;
}

// Waits until the calls in the log at path show what done looks for, the
// timeout passes or tracer ends; returns whether they did.
bool wait_logged_calls(const std::string& path, const child_process& tracer,
                       const std::function<bool(const std::vector<traced_call>&)>& done,
                       std::chrono::milliseconds timeout)
{
    const auto deadline = clock::now() + scaled(timeout);
    for (;;) {
        if (done(read_calls(path)))
            return true;
        // The log grows while strace runs; its end is worth one more look.
        if (clock::now() >= deadline || tracer.ended_unread(10ms))
            return done(read_calls(path));
    }
}

}  // namespace

std::string strace_unusable(const std::string& program)
{
    if (std::string why = emulation_skip(program, emulation_gap::system_calls); !why.empty())
        return why;
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && access((folder + "/strace").c_str(), X_OK) == 0)
            return {};
    }
    return "strace is not installed (apt-get install -y strace)";
}

bool traced_call::injected() const
{
    return result.find("(INJECTED)") != std::string::npos;
}

bool poll_request::waits_on(int fd) const
{
    return std::any_of(events.begin(), events.end(), [fd](const auto& wait) { return wait.first == fd; });
}

bool poll_request::asks(int fd, std::string_view event) const
{
    return std::any_of(events.begin(), events.end(), [fd, event](const auto& wait) {
        return wait.first == fd && wait.second.find(event) != std::string::npos;
    });
}

std::optional<poll_request> read_poll_request(const traced_call& call)
{
    if (call.name != "poll" && call.name != "ppoll")
        return std::nullopt;
    const std::string_view arguments = call.arguments;
    const std::size_t list_end = arguments.find(']');
    if (arguments.empty() || arguments[0] != '[' || list_end == std::string_view::npos)
        return std::nullopt;

    poll_request request;
    std::string_view list = arguments.substr(1, list_end - 1);
    while (!list.empty()) {
        const std::size_t end = list.find('}');
        const std::string_view entry = list.substr(0, end);
        const std::optional<long> fd = number_after(entry, "fd=");
        if (!fd)
            return std::nullopt;
        const std::size_t events_at = entry.find("events=");
        request.events.emplace_back(static_cast<int>(*fd), events_at == std::string_view::npos
                                                               ? std::string()
                                                               : std::string(entry.substr(events_at + 7)));
        if (end == std::string_view::npos)
            break;
        list.remove_prefix(std::min(list.size(), end + 1));
        list.remove_prefix(std::min(list.size(), list.find_first_not_of(", ")));
    }

    // poll(fds, count, ms) or ppoll(fds, count, {tv_sec=S, tv_nsec=N}|NULL, mask, size).
    const std::string_view rest = arguments.substr(list_end + 1);
    if (call.name == "poll") {
        const std::size_t last_comma = rest.rfind(',');
        if (last_comma == std::string_view::npos)
            return std::nullopt;
        request.timeout_ms = std::strtol(std::string(rest.substr(last_comma + 1)).c_str(), nullptr, 10);
    } else if (const std::optional<long> seconds = number_after(rest, "tv_sec=")) {
        request.timeout_ms = *seconds * 1000 + number_after(rest, "tv_nsec=").value_or(0) / 1'000'000;
    }
    return request;
}

traced_client::traced_client(const std::vector<std::string>& arguments, const std::string& inject,
                             const spawn_options& options)
    : log_path_(new_log_path()),
      strace_(
          std::make_unique<child_process>(client_path(), arguments, under_strace(options, log_path_, inject)))
{}

traced_client::~traced_client()
{
    if (find_client(0ms) > 0 && !strace_->ended_unread())
        kill(client_, SIGKILL);
    strace_.reset();
    std::error_code ignored;
    std::filesystem::remove(log_path_, ignored);
}

pid_t traced_client::find_client(std::chrono::milliseconds timeout)
{
    const auto deadline = clock::now() + scaled(timeout);
    while (client_ == 0) {
        const std::vector<pid_t> children = children_of(strace_->pid());
        if (!children.empty()) {
            client_ = children.front();
            break;
        }
        if (clock::now() >= deadline || strace_->ended_unread(10ms))
            break;
    }
    return client_;
}

bool traced_client::client_running()
{
    return find_client(5s) > 0 && strace_->running() && kill(client_, 0) == 0;
}

std::optional<exit_status> traced_client::stop_client(int sig)
{
    if (find_client(5s) > 0 && !strace_->ended_unread())
        kill(client_, sig);
    return strace_->wait_exit(5s);
}

std::vector<traced_call> traced_client::calls() const
{
    return read_calls(log_path_);
}

bool traced_client::wait_calls(const std::function<bool(const std::vector<traced_call>&)>& done,
                               std::chrono::milliseconds timeout)
{
    return wait_logged_calls(log_path_, *strace_, done, timeout);
}

attached_trace::attached_trace(pid_t pid, const std::string& trace, const std::string& inject)
    : log_path_(new_log_path())
{
    spawn_options options;
    options.input = stream_setup::dev_null;
    options.outer = {"strace", "-ttt", "-o", log_path_, "-e", "trace=" + trace};
    if (!inject.empty())
        options.outer.insert(options.outer.end(), {"-e", "inject=" + inject});
    options.outer.emplace_back("-p");
    // The pid comes last, after strace's -p.
    strace_ = std::make_unique<child_process>(std::to_string(pid), std::vector<std::string>{}, options);
    attached_ = strace_->wait_error_contains("attached", 5s);
    if (attached_)
        return;
    const auto status = strace_->wait_exit(1s);
    failure_ = status && status->exited && status->code == 127
                   ? "strace is not installed (apt-get install -y strace)"
                   : "strace did not attach to pid " + std::to_string(pid) + ": '" + strace_->error() + "'";
}

attached_trace::~attached_trace()
{
    detach();
    std::error_code ignored;
    std::filesystem::remove(log_path_, ignored);
}

std::vector<traced_call> attached_trace::calls() const
{
    return read_calls(log_path_);
}

bool attached_trace::wait_calls(const std::function<bool(const std::vector<traced_call>&)>& done,
                                std::chrono::milliseconds timeout)
{
    return wait_logged_calls(log_path_, *strace_, done, timeout);
}

void attached_trace::detach()
{
    // strace lets go of the program when it is asked to end.
    if (strace_ && !strace_->ended_unread())
        strace_->stop(SIGTERM);
}

}  // namespace test
