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

}  // namespace
