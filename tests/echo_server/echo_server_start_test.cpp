// The echo server's command line and start-up, and the failures of the
// calls that it makes for its sessions, as a real process:
// - a command line that it cannot serve (a port that is not one, a host
//   that is not the machine's, a port that is busy, a word too many) gets
//   one line on standard error, nothing on standard output and status 1;
// - a descriptor limit that leaves no room for one session beside those
//   that the server keeps for itself is refused at start, with the reason;
// - a host that the resolver refuses is named with the resolver's reason,
//   and so is the resolver's want of memory;
// - a wait on the sockets that fails ends the server with status 1 and the
//   reason, after the line that said where it answers;
// - a session call that fails (strace makes it) leaves no descriptor behind
//   and answers nothing, and clients are answered once the calls work again.
// The descriptor limits that size the table while the server runs are the
// giving way's (echo_server_eviction_test.cpp).

#include "case_names.hpp"
#include "child_process.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "programs.hpp"
#include "syscall_trace.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

using test::ask;

test::spawn_options with_limit(int resource, rlim_t value)
{
    test::spawn_options options;
    options.limit = test::resource_limit{resource, value};
    return options;
}

// A command line that the server cannot serve: one line on standard error,
// nothing on standard output, status 1.
struct refusal_case : test::named_row {
    // "{busy}" stands for a port that a socket of the test holds, "{free}"
    // within a word for one that none holds.
    std::vector<std::string> arguments;
};

class EchoServerRefusalTest : public ::testing::TestWithParam<refusal_case> {};

TEST_P(EchoServerRefusalTest, PrintsOneLineAndEndsWithStatusOne)
{
    test::udp_peer holder;
    std::vector<std::string> arguments = GetParam().arguments;
    constexpr std::string_view free_port = "{free}";
    for (std::string& argument : arguments) {
        if (argument == "{busy}")
            argument = std::to_string(holder.port());
        if (const std::size_t at = argument.find(free_port); at != std::string::npos)
            argument.replace(at, free_port.size(), std::to_string(test::find_free_port()));
    }
    test::child_process server(test::server_path(), arguments);
    ASSERT_TRUE(test::exits_with(server, 1));
    EXPECT_EQ(server.output(), "");
    EXPECT_TRUE(test::one_line(server.error()))
        << "expected one line on standard error, got '" << server.error() << "'";
}

INSTANTIATE_TEST_SUITE_P(CommandLines, EchoServerRefusalTest,
                         ::testing::Values(refusal_case{"PortZero", {"127.0.0.1", "0"}},
                                           refusal_case{"PortAboveRange", {"127.0.0.1", "65536"}},
                                           refusal_case{"PortNotNumber", {"127.0.0.1", "x"}},
                                           refusal_case{"PortWithTrailingLetter", {"127.0.0.1", "12a"}},
                                           refusal_case{"PortEmpty", {"127.0.0.1", ""}},
                                           refusal_case{"PortNegative", {"127.0.0.1", "-1"}},
                                           refusal_case{"PortWithPlusSign", {"127.0.0.1", "+1"}},
                                           refusal_case{"PortWithLeadingBlank", {"127.0.0.1", " 1"}},
                                           // A port that would be free, in more than five digits.
                                           refusal_case{"PortOfTenDigits", {"127.0.0.1", "0000{free}"}},
                                           // A documentation address that no interface here holds:
                                           // the bind fails and nothing is sent anywhere.
                                           refusal_case{"HostNotLocal", {"192.0.2.1", "{busy}"}},
                                           refusal_case{"PortBusy", {"127.0.0.1", "{busy}"}},
                                           refusal_case{"TooManyArguments",
                                                        {"127.0.0.1", "{busy}", "extra"}}),
                         test::case_name{});

// Where not even one session fits beside the descriptors that the server
// keeps for itself, it says so at once instead of taking datagrams that it
// cannot answer.
TEST(EchoServerStartLimitTest, RefusesAtOnceWhereNoSessionFits)
{
    constexpr rlim_t limit = 4;
    if (const std::string why = test::start_up_limit_skip(test::server_path(), RLIMIT_NOFILE, limit);
        !why.empty())
        GTEST_SKIP() << why;
    test::child_process server(test::server_path(), {"127.0.0.1", std::to_string(test::find_free_port())},
                               with_limit(RLIMIT_NOFILE, limit));
    ASSERT_TRUE(test::exits_with(server, 1));
    EXPECT_TRUE(test::one_line(server.error()))
        << "expected one line on standard error, got '" << server.error() << "'";
    EXPECT_NE(server.error().find(std::strerror(EMFILE)), std::string::npos) << server.error();
}

// A wait on the sockets that fails ends the server: status 1 and the reason,
// after the line that said where it answers. The wait is epoll's where the
// system has it and poll's elsewhere, so every call of either fails.
TEST(EchoServerWaitTest, FailedWaitEndsWithStatusOneAndItsReason)
{
    if (const std::string why = test::strace_unusable(test::server_path()); !why.empty())
        GTEST_SKIP() << why;
    const std::uint16_t port = test::find_free_port();
    const std::string waits = "poll,ppoll,epoll_wait,epoll_pwait,epoll_pwait2";
    test::spawn_options options;
    // LeakSanitizer cannot work in a traced process; valgrind's own checks can.
    options.outer = {"strace",
                     "-o",
                     "/dev/null",
                     "-E",
                     "ASAN_OPTIONS=detect_leaks=0",
                     "-e",
                     "trace=" + waits,
                     "-e",
                     "inject=" + waits + ":error=ENOMEM"};
    test::child_process server(test::server_path(), {"127.0.0.1", std::to_string(port)}, options);
    ASSERT_TRUE(test::exits_with(server, 1));
    EXPECT_EQ(server.error(), test::service_notice(port) + "udp-echo-server: cannot wait for datagrams: " +
                                  std::strerror(ENOMEM) + "\n");
}

struct failure_case : test::named_row {
    std::string inject;  // for strace, failing every such call
    std::string call;    // the call that fails, whose failures the test waits for
    int per_client;      // how many of them each client's datagram meets
    // Whether the server may open its sessions without the call at all, as
    // a socket that takes its options from socket()'s own flags needs no
    // fcntl: the case then shows nothing, and says so.
    bool may_go_without = false;
    bool epoll = false;  // whether the call is epoll's, which a build without it never makes
};

class EchoServerFailedSessionTest : public EchoServerTest,
                                    public ::testing::WithParamInterface<failure_case> {};

// A session that cannot be opened, cannot be waited on or cannot answer
// leaves no descriptor behind and answers nothing, whichever call fails;
// once the calls work again, clients are answered as before.
TEST_P(EchoServerFailedSessionTest, FailedSessionLeavesNoDescriptor)
{
    if (const std::string why = test::strace_unusable(test::server_path()); !why.empty())
        GTEST_SKIP() << why;
#ifndef UDP_ECHO_HAVE_EPOLL
    if (GetParam().epoll)
        GTEST_SKIP() << "this build of the server waits with poll, not epoll (no UDP_ECHO_HAVE_EPOLL)";
#endif
    constexpr int clients = 3;
    const std::string& call = GetParam().call;
    // A session's connect comes after its socket is set up: once every
    // client's is there, a server that goes without the call has shown it.
    test::attached_trace tracer(server_.process().pid(), GetParam().may_go_without ? call + ",connect" : call,
                                GetParam().inject);
    if (!tracer.attached())
        GTEST_SKIP() << tracer.failure();
    std::vector<std::unique_ptr<test::udp_peer>> peers;
    for (int i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<test::udp_peer>());
        peers.back()->send_to_port(server_.port(), "fails\n");
    }
    const int failures = clients * GetParam().per_client;
    const auto count = [](const std::vector<test::traced_call>& calls, const auto& which) {
        return std::count_if(calls.begin(), calls.end(), which);
    };
    const auto failed_calls = [&](const std::vector<test::traced_call>& calls) {
        return count(
            calls, [&](const test::traced_call& traced) { return traced.name == call && traced.injected(); });
    };
    const auto connects = [&](const std::vector<test::traced_call>& calls) {
        return count(calls, [](const test::traced_call& traced) { return traced.name == "connect"; });
    };
    const bool failed = tracer.wait_calls([&](const std::vector<test::traced_call>& calls) {
        return failed_calls(calls) >= failures || (GetParam().may_go_without && connects(calls) >= clients);
    });
    tracer.detach();
    const std::vector<test::traced_call> calls = tracer.calls();
    if (GetParam().may_go_without && failed_calls(calls) == 0 && connects(calls) >= clients)
        GTEST_SKIP()
            << "the server opened its sessions without " << call
            << ": their sockets take their options from socket()'s flags, whose failure SocketFails shows";
    std::string logged;
    for (const test::traced_call& traced : calls)
        logged += "\n  " + traced.name + "(" + traced.arguments + ") = " + traced.result;
    ASSERT_TRUE(failed) << "strace did not fail " << failures << " calls of " << call << "; it logged"
                        << logged;
    EXPECT_TRUE(test::sessions_become(server_.process(), 0)) << "a failed session left its socket open";
    // An answer sent before the call that failed would have reached its
    // client by the time that strace logged the call.
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto stray = peers[i]->receive(0ms);
        EXPECT_FALSE(stray) << "client " << i << " got '" << stray->bytes << "' from port "
                            << stray->from_port() << " though its session failed";
    }
    const auto answer = ask(*peers.front(), server_.port(), "works\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, "works");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EchoServerFailedSessionTest,
    ::testing::Values(failure_case{"OptionsFail", "fcntl:error=EBADF", "fcntl", 1, true},
                      // A kernel that does not know the flags that set a
                      // socket's options in socket() itself refuses them so.
                      failure_case{"SocketFails", "socket:error=EINVAL", "socket", 1},
                      failure_case{"BindFails", "bind:error=EADDRINUSE", "bind", 1},
                      failure_case{"ConnectFails", "connect:error=ENETUNREACH", "connect", 1},
                      failure_case{"NameFails", "getsockname:error=ENOBUFS", "getsockname", 1},
                      // The new session cannot join the wait: the system
                      // watches as many descriptors as it allows a user.
                      failure_case{"AddingToWaitFails", "epoll_ctl:error=ENOSPC", "epoll_ctl", 1, false,
                                   true},
                      // The session gives way, and so does the one that answers again.
                      failure_case{"AnswerFindsAddressGone", "sendto:error=EADDRNOTAVAIL", "sendto", 2},
                      failure_case{"AnswerRefused", "sendto:error=ECONNREFUSED", "sendto", 2}),
    test::case_name{});

struct resolver_case : test::named_row {
    const char* host;  // fails in the resolver itself, without a query on the network
    // All that the server prints, the resolver's reason in the GNU C
    // library's words.
    const char* error;
};

class EchoServerResolverTest : public ::testing::TestWithParam<resolver_case> {};

TEST_P(EchoServerResolverTest, NamesTheResolversReason)
{
#ifndef __GLIBC__
    GTEST_SKIP() << "the reasons expected are in the GNU C library's words";
#endif
    test::child_process server(test::server_path(),
                               {GetParam().host, std::to_string(test::find_free_port())});
    ASSERT_TRUE(test::exits_with(server, 1));
    EXPECT_EQ(server.error(), GetParam().error);
}

// The server asks for IPv4 addresses only, which an IPv6 address has none of.
INSTANTIATE_TEST_SUITE_P(
    Hosts, EchoServerResolverTest,
    ::testing::Values(resolver_case{"IPv6Address", "::1",
                                    "udp-echo-server: cannot resolve host ::1: Address family for hostname "
                                    "not supported\n"},
                      resolver_case{"EmptyName", "",
                                    "udp-echo-server: cannot resolve host : Name or service not known\n"}),
    test::case_name{});

// How a server started under an address-space limit fared.
enum class start_outcome { not_loaded, resolver_failed, got_further };

struct start_probe {
    start_outcome outcome;
    std::string error;
};

// Starts the server with kib of address space and tells how far it got.
start_probe start_with_address_space(rlim_t kib)
{
    const std::uint16_t port = test::find_free_port();
    test::child_process server(test::server_path(), {"127.0.0.1", std::to_string(port)},
                               with_limit(RLIMIT_AS, kib * 1024));
    // A server that fails, fails at once; one that still runs has bound its
    // port, and an answer tells that it serves.
    auto status = server.wait_exit(100ms);
    if (!status) {
        test::udp_peer client;
        client.send_to_port(port, "probe\n");
        if (client.receive(1s))
            return {start_outcome::got_further, ""};
        status = server.wait_exit(1s);
        if (!status)
            return {start_outcome::got_further, ""};
    }
    if (!status->exited || status->code != 1)
        return {start_outcome::not_loaded, server.error()};
    if (server.error().find("cannot resolve host") != std::string::npos)
        return {start_outcome::resolver_failed, server.error()};
    return {start_outcome::got_further, server.error()};
}

// Short of memory, the resolver fails even for a numeric address; the
// message says why. Between the limit too small to load the server and the
// one that it serves under lies a narrow band where only the resolver
// fails; a search finds it.
TEST(EchoServerMemoryTest, NamesTheResolversReasonWhenShortOfMemory)
{
    constexpr rlim_t step_kib = 8;
    rlim_t low = 256;                 // KiB: the server cannot load
    rlim_t high = rlim_t{64} * 1024;  // KiB: the server serves
    if (const std::string why = test::start_up_limit_skip(test::server_path(), RLIMIT_AS, high * 1024);
        !why.empty())
        GTEST_SKIP() << why;
    if (start_with_address_space(high).outcome != start_outcome::got_further)
        GTEST_SKIP() << "the server does not start within " << high
                     << " KiB of address space (a sanitizer's shadow memory needs far more)";
    std::optional<start_probe> found;
    while (!found && high - low > step_kib) {
        const rlim_t middle = low + (high - low) / 2;
        const start_probe probe = start_with_address_space(middle);
        if (probe.outcome == start_outcome::resolver_failed)
            found = probe;
        else if (probe.outcome == start_outcome::not_loaded)
            low = middle;
        else
            high = middle;
    }
    if (!found)
        GTEST_SKIP() << "no address-space limit lets the server load but not resolve (it loads at " << high
                     << " KiB)";
    const std::string prefix = "udp-echo-server: cannot resolve host 127.0.0.1: ";
    const std::string error = found->error;
    EXPECT_TRUE(error == prefix + gai_strerror(EAI_MEMORY) + "\n" ||
                error == prefix + std::strerror(ENOMEM) + "\n")
        << "got '" << error << "'";
}

}  // namespace
