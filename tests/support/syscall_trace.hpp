// The client run under strace, which logs its system calls to a file and can
// make chosen calls fail on purpose (strace's -e inject), so that a fault the
// kernel gives only under load comes at a known call, every run.
#pragma once

#include "child_process.hpp"
#include "programs.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

// Why strace cannot show program's own system calls here (it is not
// installed, or program runs under an emulator, whose calls are not its
// own); empty when it can.
[[nodiscard]] std::string strace_unusable(const std::string& program = client_path());

// One finished call in strace's log: when it began, its name, the text
// between its parentheses and what it returned, as strace wrote them.
struct traced_call {
    // When strace saw the call begin, on the system's clock (strace's -ttt),
    // to the microsecond. strace takes it before the call goes on, so the
    // time between two calls is never less than the client waited between them.
    std::chrono::microseconds time{};
    std::string name;
    std::string arguments;
    std::string result;

    // Whether strace made this call fail on purpose.
    [[nodiscard]] bool injected() const;
};

// What one poll or ppoll asked for: the events of each descriptor and the
// timeout, -1 when it may wait for ever.
struct poll_request {
    std::vector<std::pair<int, std::string>> events;  // descriptor, such as "POLLIN|POLLOUT"
    long timeout_ms = -1;

    // Whether fd is among the descriptors waited on.
    [[nodiscard]] bool waits_on(int fd) const;
    // Whether the waits on fd include event.
    [[nodiscard]] bool asks(int fd, std::string_view event) const;
};

// A poll or ppoll call's request as read from its logged arguments; empty
// for another call or arguments that do not read as one.
[[nodiscard]] std::optional<poll_request> read_poll_request(const traced_call& call);

// The client under strace, which logs sendto, poll, ppoll and read to a file
// of its own and applies the inject expression given, such as
// "sendto:error=EAGAIN:when=20..59"; options set up the standard streams.
// When it goes it kills the client by its pid if still running, then strace,
// and removes the log.
class traced_client {
public:
    traced_client(const std::vector<std::string>& arguments, const std::string& inject,
                  const spawn_options& options = {});
    ~traced_client();
    traced_client(const traced_client&) = delete;
    traced_client& operator=(const traced_client&) = delete;

    // strace itself, whose standard streams are the client's.
    [[nodiscard]] child_process& process() { return *strace_; }
    // Whether the client (not strace) is still running.
    [[nodiscard]] bool client_running();
    // Sends sig to the client by its pid and waits for strace to end with it.
    // The status is strace's, which ends as the client did; empty when it
    // did not end in time.
    std::optional<exit_status> stop_client(int sig);
    // The calls logged so far, in order; a call still in progress is left out.
    [[nodiscard]] std::vector<traced_call> calls() const;
    // Waits until the calls logged so far show what done looks for, or the
    // timeout passes or strace ends; returns whether they did.
    [[nodiscard]] bool wait_calls(const std::function<bool(const std::vector<traced_call>&)>& done,
                                  std::chrono::milliseconds timeout = 5s);

private:
    // The client's pid, 0 while strace has not started it.
    pid_t find_client(std::chrono::milliseconds timeout);

    std::string log_path_;
    std::unique_ptr<child_process> strace_;
    pid_t client_ = 0;
};

// strace attached by pid to a program that runs already, such as a server
// under test: it logs the calls that trace names (such as "bind,connect")
// to a file of its own and applies the inject expression, when not empty
// (such as "bind:error=EADDRNOTAVAIL:when=1", counted from the attach).
// When it goes it lets go of the program, which runs on, and removes the log.
class attached_trace {
public:
    attached_trace(pid_t pid, const std::string& trace, const std::string& inject = "");
    ~attached_trace();
    attached_trace(const attached_trace&) = delete;
    attached_trace& operator=(const attached_trace&) = delete;

    // Whether strace holds the program; else failure() says why.
    [[nodiscard]] bool attached() const { return attached_; }
    [[nodiscard]] const std::string& failure() const { return failure_; }
    // The calls logged so far, in order; a call still in progress is left out.
    [[nodiscard]] std::vector<traced_call> calls() const;
    // Waits until the calls logged so far show what done looks for, or the
    // timeout passes; returns whether they did.
    [[nodiscard]] bool wait_calls(const std::function<bool(const std::vector<traced_call>&)>& done,
                                  std::chrono::milliseconds timeout = 5s);
    // Lets go of the program: no call is logged or injected after.
    void detach();

private:
    std::string log_path_;
    std::unique_ptr<child_process> strace_;
    bool attached_ = false;
    std::string failure_;
};

}  // namespace test
