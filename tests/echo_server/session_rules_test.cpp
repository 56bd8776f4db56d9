// Every rule of the echo server's session table, in process, each as a
// table of named situations and their outcomes: who gives way to a
// newcomer, when an established session lapses, what a datagram on a
// session's own port and one to the service port do, which answers count
// as recent and how many exact echoes are answered, what an ICMP error does
// on reading and on answering, which sources are refused, and how many
// sessions a descriptor limit allows. The end-to-end suites show that the
// sockets obey these rules; these tables hold the rules themselves, with no
// root and no socket.

#include "case_names.hpp"
#include "payload_hash.hpp"
#include "session_book.hpp"
#include "session_rules.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

// Hand-built sessions, answers and errors go through the session functions here, and the outcomes
// are compared with rows of expected values. Small builders turn short rows into standings and
// answer memories, the parameterised bodies run the functions on them, and each instantiation list
// below a body holds its situations. Time is passed in as plain numbers on two scales: ticks order
// events, while milliseconds measure silences and the ages of answers. The functions take a
// standing and return a new one, and the book holds standings in slots and picks from them the one
// to give way. Each test builds its own book or memory, so no order between tests matters.
constexpr echo::host_id host_a = 0x0A000001;  // 10.0.0.1
// Hosts are plain numbers in host byte order, one apart, so the book's lapse test can write host_a
// + i and get these three in turn.
constexpr echo::host_id host_b = 0x0A000002;
constexpr echo::host_id host_c = 0x0A000003;

// The documented figures, as literals.
constexpr echo::milliseconds idle_ms = 120000;
// The bound is exclusive: an answer 1999 ms old still counts as recent, one 2000 ms old does not.
constexpr echo::milliseconds window_ms = 2000;

// A session of a give-way situation; opened is its order of opening.
struct table_session {
    // What sessions are grouped by when they are counted per host. It is set apart from the
    // address a session is opened with, so several rows can share a host.
    echo::host_id host;
    bool established;
    echo::tick last_used;
    echo::tick established_at;  // 0: never
    bool lapsed;
    // When the client was last heard, as a point in time and not a duration: the smaller the
    // figure, the longer the silence.
    echo::milliseconds heard_ms;
};

// Sessions of each group, with what orders them there.
table_session never(echo::host_id host, echo::tick last_used)
{
    // With established_at and heard_ms both 0, the last use is all that tells two such sessions of
    // one host apart, besides their order of opening.
    return {host, false, last_used, 0, false, 0};
}

// A session in good standing, placed among its like by the tick at which it was established.
table_session established(echo::host_id host, echo::tick established_at)
{
    // The one tick serves as last use and as establishment, and the fixed 5000 keeps heard_ms
    // equal in every row, so silence cannot decide between these sessions.
    return {host, true, established_at, established_at, false, 5000};
}

// A session that was established and has since fallen silent. The default tick of 1 makes
// seniority equal unless a row sets it, as the row with ticks 1 and 9 does to show that it changes
// nothing.
table_session lapsed(echo::host_id host, echo::milliseconds heard_ms, echo::tick established_at = 1)
{
    // It stays marked as established: lapsing is a second flag beside the first, not a return to
    // the state before establishment.
    return {host, true, established_at, established_at, true, heard_ms};
}

// The base takes the row's first initialiser, its name, which test::case_name later turns into the
// name of the test.
struct give_way_case : test::named_row {
    std::vector<table_session> sessions;
    std::size_t gives_way;  // the index of the one that gives way
};

class SessionRulesGiveWayTest : public ::testing::TestWithParam<give_way_case> {};

// The sessions are opened in the row's order into a table of their number.
TEST_P(SessionRulesGiveWayTest, ChoosesTheSessionThatGivesWay)
{
    // The parameter outlives the test body, so a reference to its vector is enough.
    const std::vector<table_session>& sessions = GetParam().sessions;
    echo::session_book book;
    // The table is exactly as large as the row, so the last session opened fills it, which is the
    // state in which a newcomer needs a place.
    ASSERT_TRUE(book.allocate(sessions.size(), 1));
    // Slot numbers are the book's to choose, so they are collected by row position to translate
    // the expected index later.
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const table_session& row = sessions[i];
        // Opening numbers run from 1 in row order. They break ties: with equal ticks or times,
        // rows that differ in nothing else are decided by this number.
        echo::standing standing = echo::open_standing(i + 1, row.host, row.last_used);
        // A fresh standing is neither established nor lapsed, so the row's remaining fields are
        // written over it directly instead of being reached through datagrams and silences.
        standing.established = row.established;
        standing.established_at = row.established_at;
        standing.lapsed = row.lapsed;
        standing.heard_ms = row.heard_ms;
        slots.push_back(book.open({htonl(0x0A000000 + static_cast<std::uint32_t>(i)), htons(5000)},
                                  htons(static_cast<std::uint16_t>(40000 + i)), standing));
    }
    // Guards the comparison below: a session that failed to open would leave a free place and make
    // the choice meaningless.
    ASSERT_TRUE(book.full());
    EXPECT_EQ(book.victim(), slots[GetParam().gives_way]);
}

using echo::own_host;

// The choice narrows in steps: the group (never established, then lapsed, then established),
// within it the host with most sessions, then the session. Among the never established the least
// recently used goes, among the lapsed the longest silent, among the established the latest
// established. In the row on counting within the group, host a has four sessions but one never
// established, host b two, so b gives way with its older use, tick 5, at index 4. When hosts tie,
// their sessions compete together: of 6, 8, 7 and 5 the 8 goes, at index 1.
INSTANTIATE_TEST_SUITE_P(
    Situations, SessionRulesGiveWayTest,
    ::testing::Values(
        give_way_case{"OnlySession", {established(host_a, 1)}, 0},
        give_way_case{
            "NeverEstablishedFirst", {established(host_a, 1), lapsed(host_b, 10), never(host_c, 9)}, 2},
        give_way_case{"LapsedBeforeEstablished", {established(host_a, 9), lapsed(host_b, 99999)}, 1},
        give_way_case{
            "LeastRecentlyUsedOfOneHost", {never(host_a, 5), never(host_a, 3), never(host_a, 7)}, 1},
        give_way_case{
            "HostWithMostSessionsGivesOne", {never(host_a, 1), never(host_b, 5), never(host_b, 6)}, 1},
        give_way_case{"EqualCountsLeastRecentOfAll",
                      {never(host_a, 4), never(host_a, 8), never(host_b, 2), never(host_b, 9)},
                      2},
        // Host a holds more sessions in all, but host b more of those never
        // established: hosts are counted within the group that gives way.
        give_way_case{"HostsCountedWithinTheGroup",
                      {established(host_a, 1), established(host_a, 2), lapsed(host_a, 3), never(host_a, 4),
                       never(host_b, 5), never(host_b, 6)},
                      4},
        give_way_case{"OwnHostIsOneHost", {never(own_host, 5), never(own_host, 6), never(host_a, 1)}, 0},
        give_way_case{"LongestSilentLapsedFirst",
                      {lapsed(host_a, 3000), lapsed(host_b, 1000), lapsed(host_c, 2000)},
                      1},
        // Seniority counts for nothing among lapsed sessions.
        give_way_case{"LapsedOldestClientAsAnyOther", {lapsed(host_a, 1000, 1), lapsed(host_b, 2000, 9)}, 0},
        give_way_case{"LapsedHostWithMostSessions",
                      {lapsed(host_a, 1000), lapsed(host_b, 2000), lapsed(host_b, 3000)},
                      1},
        give_way_case{"EstablishedLastGoesFirst",
                      {established(host_a, 2), established(host_b, 7), established(host_c, 4)},
                      1},
        give_way_case{"EstablishedHostWithMostSessions",
                      {established(host_a, 9), established(host_b, 2), established(host_b, 3)},
                      2},
        give_way_case{"EqualTicksNeverEstablishedOpenedFirst", {never(host_a, 4), never(host_a, 4)}, 0},
        give_way_case{"EqualTimesLapsedOpenedFirst", {lapsed(host_a, 1000), lapsed(host_b, 1000)}, 0},
        give_way_case{"EqualTicksEstablishedOpenedLast", {established(host_a, 4), established(host_b, 4)}, 1},
        give_way_case{
            "EqualCountsFirstToGoOfEither",
            {established(host_a, 6), established(host_a, 8), established(host_b, 7), established(host_b, 5)},
            1}),
    test::case_name{});

// A plain test can share the suite's name, because the instantiated rows run under the prefix
// Situations.
TEST(SessionRulesGiveWayTest, EmptyTableHasNoSessionToGiveWay)
{
    echo::session_book book;
    ASSERT_TRUE(book.allocate(4, 1));
    // With places allocated but nothing open, the answer is the marker none and not a slot number,
    // so a caller has to compare with it before using the result as a slot.
    EXPECT_EQ(book.victim(), echo::session_book::none);
}

// A session of host a, opened first and last used at tick 10; when
// established, since established_at.
echo::standing session_of(bool established, echo::tick established_at, bool lapsed,
                          echo::milliseconds heard_ms)
{
    // The fixed opening number 1, host and tick 10 are what later expectations compare with, such
    // as a last use that must still read 10 after a datagram that is no use.
    echo::standing session = echo::open_standing(1, host_a, 10);
    session.established = established;
    // The tick is dropped for a session never established, so callers can pass one for every row
    // and still get the 0 that means never.
    session.established_at = established ? established_at : 0;
    session.lapsed = lapsed;
    session.heard_ms = heard_ms;
    return session;
}

// One silence and whether it makes the session lapse. The two flags describe the session before
// the silence is judged.
struct lapse_case : test::named_row {
    bool established;
    bool lapsed;
    echo::milliseconds silent_ms;  // since its client was last heard
    bool due;
};

class SessionRulesLapseTest : public ::testing::TestWithParam<lapse_case> {};

// The client is last heard at 1000 ms and judged at 1000 plus the silence, so a start other than
// zero shows that the difference counts and not the clock reading itself.
TEST_P(SessionRulesLapseTest, LapsesAfterTheIdleTime)
{
    const lapse_case& row = GetParam();
    const echo::standing session = session_of(row.established, 10, row.lapsed, 1000);
    // At the idle time itself the session is due: 121000 less 1000 is 120000. One millisecond
    // earlier, at 119999 of silence, it is not.
    EXPECT_EQ(echo::is_due_to_lapse(session, 1000 + row.silent_ms), row.due);
    // The transition is tried only on rows that are due, since that is the condition under which a
    // session is to be lapsed.
    if (row.due) {
        const echo::standing after = echo::after_lapse(session);
        EXPECT_TRUE(after.lapsed);
        EXPECT_TRUE(after.established);
        // The tick of establishment must survive the lapse, because a client heard again takes up
        // its old seniority from it.
        EXPECT_EQ(after.established_at, session.established_at);
    }
}

// Ten idle times of silence leave two kinds of session not due: one already lapsed, which has
// nothing further to lose, and one never established, which has no establishment to lapse from.
INSTANTIATE_TEST_SUITE_P(Silences, SessionRulesLapseTest,
                         ::testing::Values(lapse_case{"HeardJustNow", true, false, 0, false},
                                           lapse_case{"JustUnderIdleTime", true, false, idle_ms - 1, false},
                                           lapse_case{"AtIdleTime", true, false, idle_ms, true},
                                           lapse_case{"LongSilent", true, false, 10 * idle_ms, true},
                                           lapse_case{"AlreadyLapsed", true, true, 10 * idle_ms, false},
                                           lapse_case{"NeverEstablished", false, false, 10 * idle_ms, false}),
                         test::case_name{});

// The book lapses, at a time passed in, the sessions due to, and only them.
TEST(SessionRulesLapseTest, BookLapsesThoseDueAtTheTimeGiven)
{
    echo::session_book book;
    ASSERT_TRUE(book.allocate(3, 1));
    std::vector<std::size_t> slots;
    // Three hosts, one session each, so that counts per host are equal and cannot decide who gives
    // way.
    for (std::uint32_t i = 0; i < 3; ++i) {
        echo::standing standing = echo::open_standing(i + 1, host_a + i, 1);
        // Speech establishes each session through the real transition, at ticks 10, 11 and 12 and
        // at 1000, 2000 and 3000 ms. Each then falls due at its own moment, a second after the one
        // before.
        standing = echo::after_session_datagram(standing, echo::session_datagram::speech, 10 + i,
                                                echo::milliseconds{1000} * (i + 1));
        // The address and port are only distinct labels here, so they are not converted to network
        // byte order.
        slots.push_back(book.open({i, 5000}, static_cast<std::uint16_t>(i), standing));
    }
    // Established last, the third goes first while none has lapsed.
    book.lapse_due(1000 + idle_ms - 1);
    // At 120999 ms the silences are 119999, 118999 and 117999, all short of the idle time, so the
    // choice falls among established sessions and takes the latest tick, 12.
    EXPECT_EQ(book.victim(), slots[2]);
    // The first, heard at 1000 ms, lapses at 121000 ms.
    book.lapse_due(1000 + idle_ms);
    EXPECT_TRUE(book.standing_of(slots[0]).lapsed);
    // At 121000 ms the second session has been silent for 119000 ms only. A sweep that lapsed more
    // than those due would show here.
    EXPECT_FALSE(book.standing_of(slots[1]).lapsed);
    // The first session, until now the most senior and so the last to go, becomes the first to go
    // once it is the only lapsed one.
    EXPECT_EQ(book.victim(), slots[0]);
    // Heard again: established again, with its first seniority.
    book.restand(slots[0], echo::after_session_datagram(book.standing_of(slots[0]),
                                                        echo::session_datagram::speech, 20, 1000 + idle_ms));
    // The standing is computed outside the book and put back with restand; the book does not
    // change one that is merely read from it.
    EXPECT_FALSE(book.standing_of(slots[0]).lapsed);
    // The speech came at tick 20, yet the tick of establishment is still the first one.
    EXPECT_EQ(book.standing_of(slots[0]).established_at, 10U);
    // This depends on the seniority kept: with 20 as its new tick, the first session would be the
    // latest established and would go instead of the third, at 12.
    EXPECT_EQ(book.victim(), slots[2]);
}

// A remembered answer: its text and how long ago it was sent.
struct sent_answer {
    std::string text;
    echo::milliseconds age_ms;
};

// The moment at which datagrams are judged. It is large enough that an answer's age can be
// subtracted without going below zero.
constexpr echo::milliseconds now_ms = 100000;

// Several fingerprints come back for one text. Answers are remembered by the payload member alone,
// while a datagram is classified by the whole set.
echo::payload_fingerprints fingerprints_of(const std::string& text)
{
    // The length is given explicitly, so an empty text becomes a span of length 0 and is
    // fingerprinted like any other payload.
    return echo::fingerprint_payload(std::span<const char>(text.data(), text.size()));
}

// Answers are remembered in the order written, which the rows keep from oldest to latest, as with
// ages 30, 20 and 10.
echo::answer_memory memory_of(const std::vector<sent_answer>& answers)
{
    echo::answer_memory memory{};
    // The memory is cleared as of time 0, before the earliest answer in any row, so that answers
    // are added with times that only go forward from there.
    echo::clear_answers(memory, now_ms - 100000);
    for (const sent_answer& answer : answers)
        echo::remember_answer(memory, fingerprints_of(answer.text).payload, now_ms - answer.age_ms);
    return memory;
}

// The first three fields after the name describe what came before, the next two the datagram, and
// the rest what is expected of it.
struct datagram_case : test::named_row {
    bool established;
    bool lapsed;
    std::vector<sent_answer> answers;
    // Whether the datagram's source is the session's client. The comparison of addresses is done
    // by the caller, and classification receives just the result.
    bool from_client;
    std::string datagram;
    echo::session_datagram kind;
    bool used;  // counts as a use: last used now, heard now, not lapsed
    bool established_after;
};

class SessionRulesDatagramTest : public ::testing::TestWithParam<datagram_case> {};

// The session was last used at tick 10, heard at 5000 ms and established at
// tick 3 when it is; the datagram comes at tick 20.
TEST_P(SessionRulesDatagramTest, SessionPortDatagram)
{
    const datagram_case& row = GetParam();
    // A client never established starts with 0 as the time last heard, so an expectation that this
    // stays unchanged differs visibly from one heard now.
    const echo::standing session = session_of(row.established, 3, row.lapsed, row.established ? 5000 : 0);
    const echo::answer_memory memory = memory_of(row.answers);
    // Classification looks at the memory and the datagram, not at the standing. What the resulting
    // kind means for this session is decided by the next call.
    const echo::session_datagram kind =
        echo::classify_session_datagram(memory, row.from_client, fingerprints_of(row.datagram), now_ms);
    EXPECT_EQ(kind, row.kind);
    const echo::standing after = echo::after_session_datagram(session, kind, 20, now_ms);
    EXPECT_EQ(after.established, row.established_after);
    // A kind that is no use must leave the old tick 10, or echoes alone could keep a session from
    // being the least recently used.
    EXPECT_EQ(after.last_used, row.used ? 20U : 10U);
    EXPECT_EQ(after.heard_ms, row.used ? now_ms : session.heard_ms);
    // Any use wakes a lapsed session; without one the flag stays as the row had it.
    EXPECT_EQ(after.lapsed, row.used ? false : row.lapsed);
    // Seniority is the first establishment's, kept through a lapse.
    EXPECT_EQ(after.established_at, row.established ? 3U : (row.established_after ? 20U : 0U));
    // The opening number and the host identify the session in ties and counts, so no datagram may
    // alter them.
    EXPECT_EQ(after.opened, session.opened);
    EXPECT_EQ(after.host, session.host);
}

using echo::session_datagram;

// After the answer "hello", the same bytes are an exact echo, one added line break makes an echo,
// and two make speech. Speech establishes and refreshes; an echo refreshes or wakes a session
// established before but establishes none; an exact echo and a stranger's datagram change nothing.
// An answer aged 1999 ms still makes "hello" with a line break an echo, while at 2000 ms the same
// datagram is speech. An empty answer follows the same rules, but with no answer sent an empty
// datagram is speech.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, SessionRulesDatagramTest,
    ::testing::Values(datagram_case{"SpeechEstablishes",
                                    false,
                                    false,
                                    {{"open", 5}},
                                    true,
                                    "hello\n",
                                    session_datagram::speech,
                                    true,
                                    true},
                      datagram_case{"SpeechRefreshesEstablished",
                                    true,
                                    false,
                                    {{"open", 5}},
                                    true,
                                    "hello\n",
                                    session_datagram::speech,
                                    true,
                                    true},
                      datagram_case{"SpeechEstablishesLapsedAgainWithFirstSeniority",
                                    true,
                                    true,
                                    {{"open", 5}},
                                    true,
                                    "hello\n",
                                    session_datagram::speech,
                                    true,
                                    true},
                      datagram_case{"ExactEchoOfLastAnswer",
                                    false,
                                    false,
                                    {{"hello", 5}},
                                    true,
                                    "hello",
                                    session_datagram::exact_echo,
                                    false,
                                    false},
                      datagram_case{"ExactEchoOfAnEarlierAnswer",
                                    false,
                                    false,
                                    {{"one", 30}, {"two", 20}, {"three", 10}},
                                    true,
                                    "one",
                                    session_datagram::exact_echo,
                                    false,
                                    false},
                      datagram_case{"ExactEchoLeavesEstablishedAsItWas",
                                    true,
                                    false,
                                    {{"hello", 5}},
                                    true,
                                    "hello",
                                    session_datagram::exact_echo,
                                    false,
                                    true},
                      datagram_case{"ExactEchoDoesNotWakeLapsed",
                                    true,
                                    true,
                                    {{"hello", 5}},
                                    true,
                                    "hello",
                                    session_datagram::exact_echo,
                                    false,
                                    true},
                      datagram_case{"EchoWithLineBreakNeverEstablishes",
                                    false,
                                    false,
                                    {{"hello", 5}},
                                    true,
                                    "hello\n",
                                    session_datagram::echo,
                                    false,
                                    false},
                      // A user who repeats a line keeps their standing.
                      datagram_case{"EchoWithLineBreakRefreshesEstablished",
                                    true,
                                    false,
                                    {{"hello", 5}},
                                    true,
                                    "hello\n",
                                    session_datagram::echo,
                                    true,
                                    true},
                      datagram_case{"EchoWithLineBreakWakesLapsed",
                                    true,
                                    true,
                                    {{"hello", 5}},
                                    true,
                                    "hello\n",
                                    session_datagram::echo,
                                    true,
                                    true},
                      datagram_case{"TwoLineBreaksIsSpeech",
                                    false,
                                    false,
                                    {{"hello", 5}},
                                    true,
                                    "hello\n\n",
                                    session_datagram::speech,
                                    true,
                                    true},
                      datagram_case{"AnswerJustInsideTheWindow",
                                    false,
                                    false,
                                    {{"hello", window_ms - 1}},
                                    true,
                                    "hello\n",
                                    session_datagram::echo,
                                    false,
                                    false},
                      datagram_case{"AnswerOlderThanTheWindowIsForgotten",
                                    false,
                                    false,
                                    {{"hello", window_ms}},
                                    true,
                                    "hello\n",
                                    session_datagram::speech,
                                    true,
                                    true},
                      datagram_case{"EmptyAfterEmptyAnswer",
                                    false,
                                    false,
                                    {{"", 5}},
                                    true,
                                    "",
                                    session_datagram::exact_echo,
                                    false,
                                    false},
                      datagram_case{"LineBreakAfterEmptyAnswer",
                                    false,
                                    false,
                                    {{"", 5}},
                                    true,
                                    "\n",
                                    session_datagram::echo,
                                    false,
                                    false},
                      datagram_case{
                          "NothingSentYet", false, false, {}, true, "", session_datagram::speech, true, true},
                      datagram_case{"SameLengthOtherBytesIsSpeech",
                                    false,
                                    false,
                                    {{"hello", 5}},
                                    true,
                                    "hellp",
                                    session_datagram::speech,
                                    true,
                                    true},
                      // One that came between the bind and the connect.
                      datagram_case{"StrangerChangesNothing",
                                    false,
                                    false,
                                    {{"hello", 5}},
                                    false,
                                    "hello\n",
                                    session_datagram::stranger,
                                    false,
                                    false}),
    test::case_name{});

// The documented figure: the latest 64 answers count, however many
// different payloads a forger keeps in flight, up to that.
TEST(SessionRulesEchoTest, SixtyFourAnswersInFlightAreEachKnown)
{
    // All answers are sent at the same moment, so none can be forgotten through age and only the
    // number of places is tested.
    echo::answer_memory memory{};
    echo::clear_answers(memory, now_ms);
    for (int i = 0; i < 64; ++i)
        echo::remember_answer(memory, fingerprints_of("payload " + std::to_string(i)).payload, now_ms);
    // The whole set is looked up after the last is stored, so an early answer pushed out before
    // the 64th would be found missing.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(echo::classify_session_datagram(memory, true,
                                                  fingerprints_of("payload " + std::to_string(i)), now_ms),
                  session_datagram::exact_echo)
            << "payload " << i;
    }
    echo::remember_answer(memory, fingerprints_of("payload 64").payload, now_ms);
    // The first payload, stored longest ago, must have made room for the 65th. Being unknown, it
    // now counts as speech and could establish a session.
    EXPECT_EQ(echo::classify_session_datagram(memory, true, fingerprints_of("payload 0"), now_ms),
              session_datagram::speech)
        << "the 65th answer did not take the oldest one's place";
}

// An answer sent again and again, as to a loop's echoes, leaves the others
// remembered, and is remembered from its latest sending.
TEST(SessionRulesEchoTest, AnswerSentAgainTakesNoSecondPlace)
{
    // One answer is stored once and another a hundred times, more often than there are places, at
    // times from now_ms to now_ms + 99.
    echo::answer_memory memory{};
    echo::clear_answers(memory, now_ms);
    echo::remember_answer(memory, fingerprints_of("other").payload, now_ms);
    for (int i = 0; i < 100; ++i)
        echo::remember_answer(memory, fingerprints_of("again").payload, now_ms + i);
    // If each repeat took a place of its own, the hundred would have filled all 64 and pushed this
    // one out. At 100 ms of age it is well inside the window.
    EXPECT_EQ(echo::classify_session_datagram(memory, true, fingerprints_of("other"), now_ms + 100),
              session_datagram::exact_echo);
    // The time is now_ms + 2098: 1999 ms after the latest sending and 2098 after the first. It is
    // recognised only if a repeat renews the time stored.
    EXPECT_EQ(
        echo::classify_session_datagram(memory, true, fingerprints_of("again"), now_ms + 99 + window_ms - 1),
        session_datagram::exact_echo);
}

// The documented figure: four exact echoes a second, whatever comes.
TEST(SessionRulesEchoTest, FourExactEchoesASecondAreAnswered)
{
    // The memory of answers also carries the allowance for exact echoes, so clearing it sets the
    // starting point of both.
    echo::answer_memory memory{};
    echo::clear_answers(memory, now_ms);
    int answered = 0;
    // All hundred ask at the same moment, and each call that returns true uses up one of the four.
    for (int i = 0; i < 100; ++i)
        answered += echo::take_answer(memory, session_datagram::exact_echo, now_ms) ? 1 : 0;
    EXPECT_EQ(answered, 4);
    // One millisecond short of a second nothing has come back, so the allowance does not refill
    // bit by bit in between.
    EXPECT_FALSE(echo::take_answer(memory, session_datagram::exact_echo, now_ms + 999));
    // Speech and echoes with a line break are answered even with the allowance spent, since it
    // limits exact echoes alone. A stranger's datagram gets no answer at all.
    EXPECT_TRUE(echo::take_answer(memory, session_datagram::speech, now_ms + 999));
    EXPECT_TRUE(echo::take_answer(memory, session_datagram::echo, now_ms + 999));
    EXPECT_FALSE(echo::take_answer(memory, session_datagram::stranger, now_ms + 999));
    // At exactly one second the full four are there again and no more. The refused request at 999
    // ms did not put this off.
    answered = 0;
    for (int i = 0; i < 100; ++i)
        answered += echo::take_answer(memory, session_datagram::exact_echo, now_ms + 1000) ? 1 : 0;
    EXPECT_EQ(answered, 4);
}

// A datagram from the client to the service port counts as a use, and
// establishes nothing: anyone can send it.
TEST(SessionRulesDatagramTest, ServicePortDatagramIsAUseOnly)
{
    // Host b and opening number 3 only set this session apart; what matters is the last use at
    // tick 10, against the datagram's tick 20.
    const echo::standing opened = echo::open_standing(3, host_b, 10);
    const echo::standing after = echo::after_service_datagram(opened, 20);
    EXPECT_EQ(after.last_used, 20U);
    EXPECT_FALSE(after.established);
    EXPECT_EQ(after.established_at, 0U);
    // The function is given a tick but no time in milliseconds, so the time last heard, from which
    // a silence is measured, stays as it was.
    EXPECT_EQ(after.heard_ms, opened.heard_ms);
}

// A session, an error number and the path on which it arose, with the action expected.
// address_held is what the probe would say if it were asked.
struct error_case : test::named_row {
    bool established;
    bool lapsed;
    echo::error_path path;
    int error;
    bool address_held;  // whether the session's address is still the host's
    echo::error_action action;
    int address_checks;  // each costs a bind probe
};

class SessionRulesErrorTest : public ::testing::TestWithParam<error_case> {};

TEST_P(SessionRulesErrorTest, WhatTheErrorDoes)
{
    const error_case& row = GetParam();
    // Establishment at tick 4 and the time 0 are fillers here: the rows vary the two flags, not
    // the times.
    const echo::standing session = session_of(row.established, 4, row.lapsed, 0);
    // Counts how often the address is asked about, because the action alone would not show a probe
    // made needlessly.
    int checks = 0;
    // The error number is first reduced to a class. The check is handed over as a callable, so
    // that the probe runs only where its result decides the action.
    const echo::error_action action =
        echo::judge_error(session, row.path, echo::classify_error(row.error), [&] {
            ++checks;
            return row.address_held;
        });
    EXPECT_EQ(action, row.action);
    EXPECT_EQ(checks, row.address_checks);
}

using echo::error_action;
using echo::error_path;

// On reading, no row costs a probe: a refusal closes a session never established, and the other
// rows keep theirs. On answering, a refusal or an unreachable host or network reopens a session
// never established at once, while an established or lapsed one is probed once, kept if the
// address is held and reopened if not. EADDRNOTAVAIL and EINVAL reopen without asking, and a full
// buffer or a send that would block costs only the answer.
INSTANTIATE_TEST_SUITE_P(
    Errors, SessionRulesErrorTest,
    ::testing::Values(error_case{"ReadRefusalKeepsEstablished", true, false, error_path::reading,
                                 ECONNREFUSED, true, error_action::keep, 0},
                      error_case{"ReadRefusalKeepsLapsed", true, true, error_path::reading, ECONNREFUSED,
                                 true, error_action::keep, 0},
                      error_case{"ReadRefusalClosesNeverEstablished", false, false, error_path::reading,
                                 ECONNREFUSED, true, error_action::close, 0},
                      error_case{"ReadHostUnreachableKeepsEstablished", true, false, error_path::reading,
                                 EHOSTUNREACH, true, error_action::keep, 0},
                      error_case{"ReadHostUnreachableKeepsNeverEstablished", false, false,
                                 error_path::reading, EHOSTUNREACH, true, error_action::keep, 0},
                      error_case{"ReadNetworkUnreachableKeepsNeverEstablished", false, false,
                                 error_path::reading, ENETUNREACH, true, error_action::keep, 0},
                      error_case{"ReadNothingWaiting", true, false, error_path::reading, EAGAIN, true,
                                 error_action::keep, 0},
                      error_case{"AnswerRefusedKeepsEstablished", true, false, error_path::answering,
                                 ECONNREFUSED, true, error_action::keep, 1},
                      error_case{"AnswerUnreachableKeepsLapsed", true, true, error_path::answering,
                                 EHOSTUNREACH, true, error_action::keep, 1},
                      // The system's word for an address that has left the host.
                      error_case{"AnswerUnreachableFromAddressGoneReopensEstablished", true, false,
                                 error_path::answering, ENETUNREACH, false, error_action::reopen, 1},
                      error_case{"AnswerRefusedReopensNeverEstablished", false, false, error_path::answering,
                                 ECONNREFUSED, true, error_action::reopen, 0},
                      error_case{"AnswerUnreachableReopensNeverEstablished", false, false,
                                 error_path::answering, EHOSTUNREACH, true, error_action::reopen, 0},
                      error_case{"AnswerAddressGoneReopensEstablished", true, false, error_path::answering,
                                 EADDRNOTAVAIL, true, error_action::reopen, 0},
                      error_case{"AnswerRouteGoneReopens", false, false, error_path::answering, EINVAL, true,
                                 error_action::reopen, 0},
                      error_case{"AnswerBufferFullIsDropped", true, false, error_path::answering, ENOBUFS,
                                 true, error_action::keep, 0},
                      error_case{"AnswerWouldBlockIsDropped", false, false, error_path::answering, EAGAIN,
                                 true, error_action::keep, 0}),
    test::case_name{});

struct source_case : test::named_row {
    const char* address;
    // Kept in host byte order for reading and converted at the call.
    std::uint16_t port;
    bool refused;
};

class SessionRulesSourceTest : public ::testing::TestWithParam<source_case> {};

TEST_P(SessionRulesSourceTest, RefusedSources)
{
    in_addr address{};
    // inet_pton returns 1 on success alone, so a mistyped address in a row stops the test here
    // instead of being judged as 0.0.0.0.
    ASSERT_EQ(inet_pton(AF_INET, GetParam().address, &address), 1);
    // Both arguments go in network byte order: inet_pton already writes the address that way, and
    // the port needs htons.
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
                                           source_case{"Reserved", "240.0.0.1", 5000, true},
                                           source_case{"LastReserved", "255.255.255.254", 5000, true}),
                         test::case_name{});

// Whether a datagram's source is one of the server's own sockets. Both facts are given by the row,
// and checks tells how often the second may be asked for.
struct own_source_case : test::named_row {
    bool port_is_servers;
    bool address_is_servers;
    bool own;
    int checks;  // of the address, which costs a bind probe
};

class SessionRulesOwnSourceTest : public ::testing::TestWithParam<own_source_case> {};

TEST_P(SessionRulesOwnSourceTest, OwnSocketsOnlyFromTheServersPortAndAddress)
{
    int checks = 0;
    // The port comparison arrives as a finished value because it is cheap, the address as a
    // callable because it is not.
    const bool own = echo::is_own_source(GetParam().port_is_servers, [&] {
        ++checks;
        return GetParam().address_is_servers;
    });
    EXPECT_EQ(own, GetParam().own);
    // With another port the answer is already no, so the probe must not run even though the
    // address in that row is the server's.
    EXPECT_EQ(checks, GetParam().checks);
}

INSTANTIATE_TEST_SUITE_P(Sources, SessionRulesOwnSourceTest,
                         ::testing::Values(own_source_case{"ServersPortAndAddress", true, true, true, 1},
                                           own_source_case{"ServersPortOtherAddress", true, false, false, 1},
                                           own_source_case{"OtherPortCostsNoCheck", false, true, false, 0}),
                         test::case_name{});

// The first three fields describe the process's limit as found, the last two what the server makes
// of it.
struct limit_case : test::named_row {
    std::uint64_t soft;
    std::uint64_t hard;
    // When set, the hard figure is not used: the row for it has 0 there and still expects the full
    // 4103.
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
    // The session count is derived from this raised limit, not from the soft one found, so the
    // second function relies on the first having been applied.
    const std::uint64_t wanted = echo::wanted_descriptor_limit(row.soft, row.hard, row.unlimited);
    EXPECT_EQ(wanted, row.wanted);
    EXPECT_EQ(echo::sessions_for_limit(wanted), row.sessions);
}

// The wanted limit is 4096 + 7 = 4103, lowered to the hard limit where that is smaller and never
// below the soft limit found. Seven are then taken off for the reserve: 2048 leaves 2041 sessions,
// 1024 leaves 1017, 71 leaves 64. A limit of 65536 stays as it is but still gives 4096 sessions,
// the most the table takes. At 4, less than the reserve, the result is 1 and not a negative number
// wrapped round to a huge one.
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
