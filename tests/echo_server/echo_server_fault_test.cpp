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

}  // namespace
