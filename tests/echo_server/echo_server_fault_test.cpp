// The companion echo server at the edges: few descriptors, forged senders
// that would make it answer itself, and a resolver that fails.

#include "asked_address_fixture.hpp"
#include "case_names.hpp"
#include "child_process.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "forged_datagram.hpp"
#include "programs.hpp"
#include "syscall_trace.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

#include "rows_by_name.hpp"

using namespace std::chrono_literals;

using test::ask;
using test::one_line;

test::spawn_options with_limit(int resource, rlim_t value, int inherited = 0)
{
    test::spawn_options options;
    options.limit = test::resource_limit{resource, value};
    options.extra_open_descriptors = inherited;
    return options;
}

struct descriptor_case {
    const char* name;
    rlim_t limit;  // RLIMIT_NOFILE in the server
    bool serves;   // else it refuses at once
    // Descriptors that the server inherits, which its table does not count
    // on: a new session's socket then finds no descriptor before the table
    // is full.
    int inherited = 0;
};

class EchoServerDescriptorLimitTest : public ::testing::TestWithParam<descriptor_case> {};

// More clients than descriptors, one after another: each new one is answered,
// old sessions giving way to it, whether the table that the limit leaves is
// full or the descriptors run out first. Where not even one session fits,
// the server says so at once instead of taking datagrams that it cannot
// answer.
TEST_P(EchoServerDescriptorLimitTest, AnswersEveryNewClientOrRefusesAtOnce)
{
    constexpr std::size_t clients = 80;
    if (const std::string why =
            test::start_up_limit_skip(test::server_path(), RLIMIT_NOFILE, GetParam().limit);
        !why.empty())
        GTEST_SKIP() << why;
    const auto options = with_limit(RLIMIT_NOFILE, GetParam().limit, GetParam().inherited);
    if (!GetParam().serves) {
        test::child_process server(test::server_path(), {"127.0.0.1", std::to_string(test::find_free_port())},
                                   options);
        const auto status = server.wait_exit(5s);
        ASSERT_TRUE(status) << "the server still runs " << test::describe_deadline(5s) << " after start";
        EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
        EXPECT_TRUE(one_line(server.error()))
            << "expected one line on standard error, got '" << server.error() << "'";
        EXPECT_NE(server.error().find(std::strerror(EMFILE)), std::string::npos) << server.error();
        return;
    }

    test::echo_server_process server(test::server_path(), options);
    ASSERT_TRUE(server.started()) << server.failure();
    std::vector<std::unique_ptr<test::udp_peer>> peers;
    for (std::size_t i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<test::udp_peer>());
        const auto answer = ask(*peers.back(), server.port(), "client " + std::to_string(i) + "\n");
        ASSERT_TRUE(answer) << "client " << i << " of " << clients << " at descriptor limit "
                            << GetParam().limit;
        EXPECT_EQ(answer->bytes, "client " + std::to_string(i));
    }
    // The first client's session gave way long ago; it starts a new one.
    const auto again = ask(*peers.front(), server.port(), "back\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, "back");
    test::expect_still_serving(server);
}

INSTANTIATE_TEST_SUITE_P(Limits, EchoServerDescriptorLimitTest,
                         ::testing::Values(descriptor_case{"NoRoomForSession", 4, false},
                                           descriptor_case{"Limit8", 8, true},
                                           descriptor_case{"Limit20", 20, true},
                                           descriptor_case{"Limit40", 40, true},
                                           descriptor_case{"Limit64", 64, true},
                                           descriptor_case{"Limit20WithInheritedDescriptors", 20, true, 8}),
                         test::case_name{});

// The ports of a forged datagram's source and destination.
enum class forged_port { service, session, zero };

struct forged_case {
    const char* name;
    forged_port source;
    forged_port destination;
};

class EchoServerForgedSourceTest : public EchoServerTest,
                                   public ::testing::WithParamInterface<forged_case> {};

// A datagram that claims to come from one of the server's own sockets, or
// from port 0, gets no answer: an answer to itself would echo for ever, the
// server busy with nothing else. Its processor time over the next second
// bounds such a loop (a loop takes nearly all of it; an idle server next to
// none); its clients, old and new, are still answered.
TEST_P(EchoServerForgedSourceTest, DoesNotAnswerItself)
{
    std::string reason;
    if (!test::raw_sockets_available(reason))
        GTEST_SKIP() << reason;
    test::udp_peer client;
    const auto opened = ask(client, server_.port(), "open\n");
    ASSERT_TRUE(opened);
    const std::uint16_t session = opened->from_port();
    const auto port_of = [&](forged_port which) {
        return which == forged_port::service   ? server_.port()
               : which == forged_port::session ? session
                                               : std::uint16_t{0};
    };

    const auto before = server_.process().cpu_time();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(test::send_forged_datagram(test::loopback(port_of(GetParam().source)),
                                         test::loopback(port_of(GetParam().destination)), "forged\n"),
              0);
    const auto stray = client.receive(1s);
    EXPECT_FALSE(stray) << "the client got '" << stray->bytes << "' from port " << stray->from_port();
    const auto used = server_.process().cpu_time() - before;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_GE(before.count(), 0) << "no processor time in /proc for pid " << server_.process().pid();
    EXPECT_LT(used, elapsed / 4) << "the server used " << used.count() << " ms of processor time in "
                                 << elapsed.count() << " ms after the forged datagram";

    const auto again = ask(client, server_.port(), "again\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from_port(), session) << "the client lost its session";
    test::udp_peer newcomer;
    const auto answer = ask(newcomer, server_.port(), "new\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, "new");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, EchoServerForgedSourceTest,
    ::testing::Values(forged_case{"ServicePortToService", forged_port::service, forged_port::service},
                      forged_case{"ServicePortToSession", forged_port::service, forged_port::session},
                      forged_case{"SessionPortToService", forged_port::session, forged_port::service},
                      forged_case{"SessionPortToSession", forged_port::session, forged_port::session},
                      forged_case{"PortZeroToService", forged_port::zero, forged_port::service},
                      forged_case{"PortZeroToSession", forged_port::zero, forged_port::session}),
    test::case_name{});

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
    const auto status = server.wait_exit(5s);
    ASSERT_TRUE(status) << "the server still waits " << test::describe_deadline(5s) << " after start";
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    EXPECT_EQ(server.error(), test::service_notice(port) + "udp-echo-server: cannot wait for datagrams: " +
                                  std::strerror(ENOMEM) + "\n");
}

struct failure_case {
    const char* name;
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

struct established_failure_case {
    const char* name;
    std::string inject;  // for strace, failing the next answer only
    bool kept;           // else a new session answers in its place
};

class EchoServerEstablishedAnswerTest : public EchoServerTest,
                                        public ::testing::WithParamInterface<established_failure_case> {};

// An answer of an established session that fails as an ICMP error makes it
// fail (a refusal, no way to the host or its network) is dropped, as UDP
// drops a datagram, and the session stays, only in doubt: anyone can forge
// that error. An answer that finds the session's own address gone ends the
// session as any other does, and a new one answers. The send fails on
// purpose, through strace.
TEST_P(EchoServerEstablishedAnswerTest, FailedAnswerOfEstablishedSession)
{
    if (const std::string why = test::strace_unusable(test::server_path()); !why.empty())
        GTEST_SKIP() << why;
    auto client = std::make_unique<test::udp_peer>();
    const auto opened = ask(*client, server_.port(), "open\n");
    ASSERT_TRUE(opened);
    const std::uint16_t session = opened->from_port();
    ASSERT_TRUE(ask(*client, session, "established\n"));
    test::attached_trace tracer(server_.process().pid(), "sendto", GetParam().inject);
    if (!tracer.attached())
        GTEST_SKIP() << tracer.failure();
    client->send_to_port(session, "fails\n");
    const bool failed = tracer.wait_calls([](const std::vector<test::traced_call>& calls) {
        return std::any_of(calls.begin(), calls.end(),
                           [](const test::traced_call& call) { return call.injected(); });
    });
    ASSERT_TRUE(failed) << "strace did not fail the answer";
    tracer.detach();
    if (GetParam().kept) {
        const auto stray = client->receive(1s);
        EXPECT_FALSE(stray) << "the failed answer came from port " << stray->from_port();
        const auto again = ask(*client, session, "again\n");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->from_port(), session) << "the established session gave way";
        EXPECT_TRUE(test::sessions_become(server_.process(), 1));
        return;
    }
    std::optional<test::datagram> answer;
    ASSERT_TRUE(test::receive_within(*client, 2s, answer)) << "expected 'fails' from a new session";
    EXPECT_EQ(answer->bytes, "fails");
    EXPECT_NE(answer->from_port(), session) << "the session whose address went answered";
    EXPECT_TRUE(test::sessions_become(server_.process(), 1));

    // The new session starts not established, whatever the old one was: once
    // its client has gone, a refusal ends it. The server is stopped while
    // the client asks the service port once more and goes.
    const pid_t pid = server_.process().pid();
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    client->send_to_port(server_.port(), "last\n");
    client.reset();
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    // A newcomer answered on its own session's port comes after the round
    // in which the server answered the gone client and read the refusal.
    test::udp_peer newcomer;
    const auto first = ask(newcomer, server_.port(), "new\n");
    ASSERT_TRUE(first);
    ASSERT_TRUE(ask(newcomer, first->from_port(), "again\n"));
    EXPECT_TRUE(test::sessions_become(server_.process(), 1)) << "the new session was taken as established";
}

INSTANTIATE_TEST_SUITE_P(
    Errors, EchoServerEstablishedAnswerTest,
    ::testing::Values(established_failure_case{"Refused", "sendto:error=ECONNREFUSED:when=1", true},
                      established_failure_case{"HostUnreachable", "sendto:error=EHOSTUNREACH:when=1", true},
                      established_failure_case{"NetworkUnreachable", "sendto:error=ENETUNREACH:when=1", true},
                      established_failure_case{"AddressGone", "sendto:error=EADDRNOTAVAIL:when=1", false}),
    test::case_name{});

// What the resolver says of host, asked as the server asks it; empty when
// host resolves.
std::string resolver_reason(const char* host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host, nullptr, &hints, &found);
    if (status == 0) {
        freeaddrinfo(found);
        return "";
    }
    return status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
}

struct resolver_case {
    const char* name;
    const char* host;  // fails in the resolver itself, without a query on the network
};

class EchoServerResolverTest : public ::testing::TestWithParam<resolver_case> {};

TEST_P(EchoServerResolverTest, NamesTheResolversReason)
{
    const std::string reason = resolver_reason(GetParam().host);
    if (reason.empty())
        GTEST_SKIP() << "'" << GetParam().host << "' resolves here";
    test::child_process server(test::server_path(),
                               {GetParam().host, std::to_string(test::find_free_port())});
    const auto status = server.wait_exit(5s);
    ASSERT_TRUE(status) << "the server still runs " << test::describe_deadline(5s) << " after start";
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    EXPECT_EQ(server.error(),
              "udp-echo-server: cannot resolve host " + std::string(GetParam().host) + ": " + reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Hosts, EchoServerResolverTest,
                         ::testing::Values(resolver_case{"IPv6Address", "::1"},
                                           resolver_case{"EmptyName", ""}),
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
