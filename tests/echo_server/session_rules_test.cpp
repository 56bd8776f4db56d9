// Every rule of the echo server's session table, in process, each as a
// table of named situations and their outcomes: who gives way to a
// newcomer, what a datagram on a session's own port and one to the service
// port do, what an ICMP error does on reading and on answering, which
// sources are refused, and how many sessions a descriptor limit allows.
// The end-to-end suites show that the sockets obey these rules; these
// tables hold the rules themselves, with no root and no socket.

#include "case_names.hpp"
#include "session_book.hpp"
#include "session_rules.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

#include "rows_by_name.hpp"

constexpr echo::host_id host_a = 0x0A000001;  // 10.0.0.1
constexpr echo::host_id host_b = 0x0A000002;
constexpr echo::host_id host_c = 0x0A000003;

// A session of a give-way situation; opened is its order of opening.
struct table_session {
    echo::host_id host;
    bool established;
    echo::tick last_used;
    echo::tick established_at;  // 0: never
};

struct give_way_case {
    const char* name;
    std::vector<table_session> sessions;
    std::size_t gives_way;  // the index of the one that gives way
};

class SessionRulesGiveWayTest : public ::testing::TestWithParam<give_way_case> {};

// The sessions are opened in the row's order into a table of their number.
TEST_P(SessionRulesGiveWayTest, ChoosesTheSessionThatGivesWay)
{
    const std::vector<table_session>& sessions = GetParam().sessions;
    echo::session_book book;
    ASSERT_TRUE(book.allocate(sessions.size(), 1));
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const table_session& row = sessions[i];
        echo::standing standing = echo::open_standing(i + 1, row.host, row.last_used);
        standing.established = row.established;
        standing.established_at = row.established_at;
        slots.push_back(book.open({htonl(0x0A000000 + static_cast<std::uint32_t>(i)), htons(5000)},
                                  htons(static_cast<std::uint16_t>(40000 + i)), standing));
    }
    ASSERT_TRUE(book.full());
    EXPECT_EQ(book.victim(), slots[GetParam().gives_way]);
}

using echo::own_host;

INSTANTIATE_TEST_SUITE_P(
    Situations, SessionRulesGiveWayTest,
    ::testing::Values(
        give_way_case{"OnlySession", {{host_a, true, 1, 1}}, 0},
        give_way_case{"NotEstablishedBeforeEstablished", {{host_a, true, 1, 1}, {host_b, false, 9, 0}}, 1},
        give_way_case{"LeastRecentlyUsedOfOneHost",
                      {{host_a, false, 5, 0}, {host_a, false, 3, 0}, {host_a, false, 7, 0}},
                      1},
        give_way_case{"HostWithMostSessionsGivesOne",
                      {{host_a, false, 1, 0}, {host_b, false, 5, 0}, {host_b, false, 6, 0}},
                      1},
        give_way_case{
            "EqualCountsLeastRecentOfAll",
            {{host_a, false, 4, 0}, {host_a, false, 8, 0}, {host_b, false, 2, 0}, {host_b, false, 9, 0}},
            2},
        // Host a holds more sessions in all, but host b more of those not
        // established: hosts are counted within the group that gives way.
        give_way_case{"HostsCountedWithinTheGroup",
                      {{host_a, true, 1, 1},
                       {host_a, true, 2, 2},
                       {host_a, true, 3, 3},
                       {host_a, false, 4, 0},
                       {host_b, false, 5, 0},
                       {host_b, false, 6, 0}},
                      4},
        give_way_case{
            "OwnHostIsOneHost", {{own_host, false, 5, 0}, {own_host, false, 6, 0}, {host_a, false, 1, 0}}, 0},
        give_way_case{"EstablishedLastGoesFirst",
                      {{host_a, true, 9, 2}, {host_b, true, 1, 7}, {host_c, true, 5, 4}},
                      1},
        give_way_case{"EstablishedHostWithMostSessions",
                      {{host_a, true, 1, 9}, {host_b, true, 2, 2}, {host_b, true, 3, 3}},
                      2},
        // In doubt after an ICMP error: not established, so it goes first,
        // by its last use; its seniority waits for its client's next datagram.
        give_way_case{"InDoubtGoesFirst", {{host_a, false, 8, 1}, {host_b, true, 1, 9}}, 0},
        give_way_case{
            "EqualTicksNotEstablishedOpenedFirst", {{host_a, false, 4, 0}, {host_a, false, 4, 0}}, 0},
        give_way_case{"EqualTicksEstablishedOpenedLast", {{host_a, true, 4, 4}, {host_b, true, 4, 4}}, 1},
        give_way_case{
            "EqualCountsFirstToGoOfEither",
            {{host_a, true, 1, 6}, {host_a, true, 2, 8}, {host_b, true, 3, 7}, {host_b, true, 4, 5}},
            1}),
    test::case_name{});

TEST(SessionRulesGiveWayTest, EmptyTableHasNoSessionToGiveWay)
{
    echo::session_book book;
    ASSERT_TRUE(book.allocate(4, 1));
    EXPECT_EQ(book.victim(), echo::session_book::none);
}

struct datagram_case {
    const char* name;
    bool established;
    echo::tick established_at;
    echo::fingerprint last_answer;
    bool from_client;
    echo::fingerprint payload;
    echo::session_datagram kind;
    bool answered;
    bool established_after;
    echo::tick last_used_after;  // the datagram comes at tick 20, the session last used at 10
    echo::tick established_at_after;
};

class SessionRulesDatagramTest : public ::testing::TestWithParam<datagram_case> {};

TEST_P(SessionRulesDatagramTest, SessionPortDatagram)
{
    const datagram_case& row = GetParam();
    echo::standing session = echo::open_standing(1, host_a, 10);
    session.established = row.established;
    session.established_at = row.established_at;
    session.last_answer = row.last_answer;
    const echo::session_datagram kind =
        echo::classify_session_datagram(session, row.from_client, row.payload);
    EXPECT_EQ(kind, row.kind);
    EXPECT_EQ(echo::is_answered(kind), row.answered);
    const echo::standing after = echo::after_session_datagram(session, kind, 20);
    EXPECT_EQ(after.established, row.established_after);
    EXPECT_EQ(after.last_used, row.last_used_after);
    EXPECT_EQ(after.established_at, row.established_at_after);
    EXPECT_EQ(after.opened, session.opened);
    EXPECT_EQ(after.host, session.host);
}

constexpr echo::fingerprint answer{5, 0x1234};

INSTANTIATE_TEST_SUITE_P(
    Datagrams, SessionRulesDatagramTest,
    ::testing::Values(datagram_case{"SpeechEstablishes",
                                    false,
                                    0,
                                    answer,
                                    true,
                                    {6, 0x99},
                                    echo::session_datagram::speech,
                                    true,
                                    true,
                                    20,
                                    20},
                      datagram_case{"SpeechRefreshesEstablished",
                                    true,
                                    3,
                                    answer,
                                    true,
                                    {6, 0x99},
                                    echo::session_datagram::speech,
                                    true,
                                    true,
                                    20,
                                    3},
                      // After an ICMP error: established again, with its first seniority.
                      datagram_case{"SpeechEstablishesAgainWithFirstSeniority",
                                    false,
                                    3,
                                    answer,
                                    true,
                                    {6, 0x99},
                                    echo::session_datagram::speech,
                                    true,
                                    true,
                                    20,
                                    3},
                      datagram_case{"EchoOfLastAnswerNeitherEstablishesNorRefreshes", false, 0, answer, true,
                                    answer, echo::session_datagram::echo, true, false, 10, 0},
                      datagram_case{"EchoLeavesEstablishedAsItWas", true, 3, answer, true, answer,
                                    echo::session_datagram::echo, true, true, 10, 3},
                      datagram_case{"SameLengthOtherBytesIsSpeech",
                                    false,
                                    0,
                                    answer,
                                    true,
                                    {5, 0x4321},
                                    echo::session_datagram::speech,
                                    true,
                                    true,
                                    20,
                                    20},
                      datagram_case{"SameHashOtherLengthIsSpeech",
                                    false,
                                    0,
                                    answer,
                                    true,
                                    {4, 0x1234},
                                    echo::session_datagram::speech,
                                    true,
                                    true,
                                    20,
                                    20},
                      // One that came between the bind and the connect.
                      datagram_case{"StrangerIsDroppedAndChangesNothing",
                                    false,
                                    0,
                                    answer,
                                    false,
                                    {6, 0x99},
                                    echo::session_datagram::stranger,
                                    false,
                                    false,
                                    10,
                                    0}),
    test::case_name{});

// A datagram from the client to the service port counts as a use, and
// establishes nothing: anyone can send it.
TEST(SessionRulesDatagramTest, ServicePortDatagramIsAUseOnly)
{
    const echo::standing opened = echo::open_standing(3, host_b, 10);
    const echo::standing after = echo::after_service_datagram(opened, 20);
    EXPECT_EQ(after.last_used, 20U);
    EXPECT_FALSE(after.established);
    EXPECT_EQ(after.established_at, 0U);
}

TEST(SessionRulesDatagramTest, AnswerIsRemembered)
{
    const echo::standing after = echo::after_answer(echo::open_standing(3, host_b, 10), answer);
    EXPECT_EQ(after.last_answer.length, answer.length);
    EXPECT_EQ(after.last_answer.hash, answer.hash);
    EXPECT_EQ(after.last_used, 10U);
}

struct error_case {
    const char* name;
    bool established;
    echo::error_path path;
    int error;
    echo::error_action action;
    bool established_after;
};

class SessionRulesErrorTest : public ::testing::TestWithParam<error_case> {};

TEST_P(SessionRulesErrorTest, WhatTheErrorDoes)
{
    const error_case& row = GetParam();
    echo::standing session = echo::open_standing(1, host_a, 10);
    session.established = row.established;
    session.established_at = row.established ? 4 : 0;
    const echo::error_verdict verdict = echo::judge_error(session, row.path, echo::classify_error(row.error));
    EXPECT_EQ(verdict.action, row.action);
    EXPECT_EQ(verdict.after.established, row.established_after);
    // Nothing costs a session its seniority or its place in the order of use.
    EXPECT_EQ(verdict.after.established_at, session.established_at);
    EXPECT_EQ(verdict.after.last_used, session.last_used);
}

using echo::error_action;
using echo::error_path;

INSTANTIATE_TEST_SUITE_P(
    Errors, SessionRulesErrorTest,
    ::testing::Values(error_case{"ReadRefusalKeepsEstablishedInDoubt", true, error_path::reading,
                                 ECONNREFUSED, error_action::keep, false},
                      error_case{"ReadRefusalClosesNotEstablished", false, error_path::reading, ECONNREFUSED,
                                 error_action::close, false},
                      error_case{"ReadHostUnreachableKeepsEstablishedInDoubt", true, error_path::reading,
                                 EHOSTUNREACH, error_action::keep, false},
                      error_case{"ReadHostUnreachableKeepsNotEstablished", false, error_path::reading,
                                 EHOSTUNREACH, error_action::keep, false},
                      error_case{"ReadNetworkUnreachableKeepsNotEstablished", false, error_path::reading,
                                 ENETUNREACH, error_action::keep, false},
                      error_case{"ReadNothingWaitingChangesNothing", true, error_path::reading, EAGAIN,
                                 error_action::keep, true},
                      error_case{"AnswerRefusedKeepsEstablishedInDoubt", true, error_path::answering,
                                 ECONNREFUSED, error_action::keep, false},
                      error_case{"AnswerUnreachableKeepsEstablishedInDoubt", true, error_path::answering,
                                 ENETUNREACH, error_action::keep, false},
                      error_case{"AnswerRefusedReopensNotEstablished", false, error_path::answering,
                                 ECONNREFUSED, error_action::reopen, false},
                      error_case{"AnswerUnreachableReopensNotEstablished", false, error_path::answering,
                                 EHOSTUNREACH, error_action::reopen, false},
                      error_case{"AnswerAddressGoneReopensEstablished", true, error_path::answering,
                                 EADDRNOTAVAIL, error_action::reopen, true},
                      error_case{"AnswerRouteGoneReopens", false, error_path::answering, EINVAL,
                                 error_action::reopen, false},
                      error_case{"AnswerBufferFullIsDropped", true, error_path::answering, ENOBUFS,
                                 error_action::keep, true},
                      error_case{"AnswerWouldBlockIsDropped", false, error_path::answering, EAGAIN,
                                 error_action::keep, false}),
    test::case_name{});

struct source_case {
    const char* name;
    const char* address;
    std::uint16_t port;
    bool refused;
};

class SessionRulesSourceTest : public ::testing::TestWithParam<source_case> {};

TEST_P(SessionRulesSourceTest, RefusedSources)
{
    in_addr address{};
    ASSERT_EQ(inet_pton(AF_INET, GetParam().address, &address), 1);
    EXPECT_EQ(echo::is_refused_source(address.s_addr, htons(GetParam().port)), GetParam().refused);
}

INSTANTIATE_TEST_SUITE_P(Sources, SessionRulesSourceTest,
                         ::testing::Values(source_case{"PortZero", "10.0.0.1", 0, true},
                                           source_case{"Echo", "10.0.0.1", 7, true},
                                           source_case{"Chargen", "10.0.0.1", 19, true},
                                           source_case{"Port1023", "10.0.0.1", 1023, true},
                                           source_case{"Port1024", "10.0.0.1", 1024, false},
                                           source_case{"Port2048", "10.0.0.1", 2048, false},
                                           source_case{"Nfs", "10.0.0.1", 2049, true},
                                           source_case{"Port2050", "10.0.0.1", 2050, false},
                                           source_case{"Port65535", "10.0.0.1", 65535, false},
                                           source_case{"Loopback", "127.0.0.1", 5000, false},
                                           source_case{"Unspecified", "0.0.0.0", 5000, true},
                                           source_case{"LimitedBroadcast", "255.255.255.255", 5000, true},
                                           source_case{"FirstMulticast", "224.0.0.0", 5000, true},
                                           source_case{"LastMulticast", "239.255.255.255", 5000, true},
                                           source_case{"BelowMulticast", "223.255.255.255", 5000, false},
                                           source_case{"AboveMulticast", "240.0.0.1", 5000, false}),
                         test::case_name{});

struct own_source_case {
    const char* name;
    bool port_is_servers;
    bool address_is_servers;
    bool own;
    int checks;  // of the address, which costs a bind probe
};

class SessionRulesOwnSourceTest : public ::testing::TestWithParam<own_source_case> {};

TEST_P(SessionRulesOwnSourceTest, OwnSocketsOnlyFromTheServersPortAndAddress)
{
    int checks = 0;
    const bool own = echo::is_own_source(GetParam().port_is_servers, [&] {
        ++checks;
        return GetParam().address_is_servers;
    });
    EXPECT_EQ(own, GetParam().own);
    EXPECT_EQ(checks, GetParam().checks);
}

INSTANTIATE_TEST_SUITE_P(Sources, SessionRulesOwnSourceTest,
                         ::testing::Values(own_source_case{"ServersPortAndAddress", true, true, true, 1},
                                           own_source_case{"ServersPortOtherAddress", true, false, false, 1},
                                           own_source_case{"OtherPortCostsNoCheck", false, true, false, 0}),
                         test::case_name{});

struct limit_case {
    const char* name;
    std::uint64_t soft;
    std::uint64_t hard;
    bool unlimited;
    std::uint64_t wanted;  // the soft limit that the server sets
    std::size_t sessions;  // that the limit then leaves room for
};

class SessionRulesLimitTest : public ::testing::TestWithParam<limit_case> {};

// The documented figures: 4096 sessions at most, beside a reserve of seven
// descriptors.
TEST_P(SessionRulesLimitTest, DescriptorsForTheTable)
{
    const limit_case& row = GetParam();
    const std::uint64_t wanted = echo::wanted_descriptor_limit(row.soft, row.hard, row.unlimited);
    EXPECT_EQ(wanted, row.wanted);
    EXPECT_EQ(echo::sessions_for_limit(wanted), row.sessions);
}

INSTANTIATE_TEST_SUITE_P(Limits, SessionRulesLimitTest,
                         ::testing::Values(limit_case{"DebianDefault", 1024, 1048576, false, 4103, 4096},
                                           limit_case{"Unlimited", 1024, 0, true, 4103, 4096},
                                           limit_case{"HardLimitBelowFullTable", 1024, 2048, false, 2048,
                                                      2041},
                                           limit_case{"HardEqualsSoft", 1024, 1024, false, 1024, 1017},
                                           limit_case{"NeverLowered", 65536, 65536, false, 65536, 4096},
                                           limit_case{"SixtyFourSessions", 71, 71, false, 71, 64},
                                           limit_case{"OneSessionBesideReserve", 8, 8, false, 8, 1},
                                           // Whether even one opens is for the start's probe to tell.
                                           limit_case{"BelowReserve", 4, 4, false, 4, 1}),
                         test::case_name{});

}  // namespace
