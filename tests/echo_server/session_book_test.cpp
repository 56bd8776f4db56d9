// The session table's bookkeeping (hashes, counts, trees) against a plain
// oracle written here from the documented rule, the obvious scan of every
// session: seeded random sequences of opening, use, establishing, echoes,
// ICMP errors, closing and eviction, with few hosts and often equal ticks
// so that every tie-break comes up, checked after each step, for tables
// from one session to the full table.

#include "case_names.hpp"
#include "session_book.hpp"
#include "session_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// A session as the oracle keeps it, by the book's slot.
struct kept_session {
    echo::client_key client;
    std::uint16_t port;
    echo::standing standing;
};

// The groups, from the documented rule: never established; established
// but silent on the session port for the idle time (120 s) at now_ms; and
// established.
int group_of(const echo::standing& s, echo::milliseconds now_ms)
{
    if (!s.established)
        return 0;
    return now_ms - s.heard_ms >= 120000 ? 1 : 2;
}

// The documented rule, as a scan: the first group that has any sessions
// gives way; within it the host with the most sessions of the group gives
// one up; of those hosts' sessions, the least recently used goes when never
// established, the longest silent when lapsed and the one established last
// when established; at equal ticks and times the one opened first, but the
// one opened last when established.
std::optional<std::size_t> oracle_victim(const std::map<std::size_t, kept_session>& sessions,
                                         echo::milliseconds now_ms)
{
    if (sessions.empty())
        return std::nullopt;
    int group = 2;
    for (const auto& [slot, session] : sessions)
        group = std::min(group, group_of(session.standing, now_ms));
    std::map<echo::host_id, std::size_t> counts;
    for (const auto& [slot, session] : sessions) {
        if (group_of(session.standing, now_ms) == group)
            ++counts[session.standing.host];
    }
    std::size_t most = 0;
    for (const auto& [host, count] : counts)
        most = std::max(most, count);
    std::optional<std::size_t> chosen;
    for (const auto& [slot, session] : sessions) {
        const echo::standing& s = session.standing;
        if (group_of(s, now_ms) != group || counts[s.host] != most)
            continue;
        if (!chosen) {
            chosen = slot;
            continue;
        }
        const echo::standing& best = sessions.at(*chosen).standing;
        bool before = false;
        if (group == 0)
            before =
                s.last_used < best.last_used || (s.last_used == best.last_used && s.opened < best.opened);
        else if (group == 1)
            before = s.heard_ms < best.heard_ms || (s.heard_ms == best.heard_ms && s.opened < best.opened);
        else
            before = s.established_at > best.established_at ||
                     (s.established_at == best.established_at && s.opened > best.opened);
        if (before)
            chosen = slot;
    }
    return chosen;
}

// Clients on five addresses, two of them the server's own host, on few
// enough ports that clients come back, and enough for a full table.
class random_clients {
public:
    explicit random_clients(std::uint64_t seed) : random_(seed) {}

    echo::client_key next(std::uint16_t ports)
    {
        static constexpr std::uint32_t addresses[] = {0x0100000A, 0x0200000A, 0x0300000A, 0x0100007F,
                                                      0x0200007F};
        const std::uint32_t address = addresses[pick(std::size(addresses))];
        return {address, static_cast<std::uint16_t>(1024 + pick(ports))};
    }

    [[nodiscard]] static echo::host_id host_of(const echo::client_key& client)
    {
        // 127.0.0.0/8 in network order: its first byte is the lowest.
        return echo::host_of(client.address, (client.address & 0xFF) == 127);
    }

    std::size_t pick(std::size_t count)
    {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
    }

    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

private:
    std::mt19937_64 random_;
};

struct differential_case : test::named_row {
    std::size_t capacity;
    std::size_t steps;
    int open_percent;     // of the steps that open a session (or use the one that the client has)
    std::uint16_t ports;  // of the clients, on each address
    std::uint64_t seed;
};

class SessionBookTest : public ::testing::TestWithParam<differential_case> {
protected:
    void SetUp() override { ASSERT_TRUE(book_.allocate(GetParam().capacity, GetParam().seed)); }

    // Opens a session for client as the table does: the one that gives way
    // goes first when the book is full.
    void open(const echo::client_key& client)
    {
        if (book_.full())
            close(book_.victim());
        const echo::standing standing = echo::open_standing(++opened_, random_clients::host_of(client), now_);
        const auto port = static_cast<std::uint16_t>(32768 + (opened_ % 512));
        const std::size_t slot = book_.open(client, port, standing);
        ASSERT_EQ(sessions_.count(slot), 0U) << "the book gave an open slot";
        sessions_[slot] = {client, port, standing};
    }

    void close(std::size_t slot)
    {
        book_.close(slot);
        sessions_.erase(slot);
    }

    void restand(std::size_t slot, const echo::standing& standing)
    {
        book_.restand(slot, standing);
        sessions_[slot].standing = standing;
    }

    // The standing that the book holds for slot, as the table reads it
    // before each change; the oracle's copy must agree on all that it keeps.
    [[nodiscard]] const echo::standing& current(std::size_t slot) const { return book_.standing_of(slot); }

    // A random open slot.
    std::size_t any_slot(random_clients& random) const
    {
        auto at = sessions_.begin();
        std::advance(at, static_cast<std::ptrdiff_t>(random.pick(sessions_.size())));
        return at->first;
    }

    // One random step of the table's life.
    void step(random_clients& random)
    {
        // Equal ticks half the time; the clock stands still as often, and
        // now and then moves past the idle time.
        if (random.chance(50))
            ++now_;
        if (random.chance(50))
            now_ms_ += random.chance(5) ? 60000 + static_cast<echo::milliseconds>(random.pick(90000))
                                        : static_cast<echo::milliseconds>(random.pick(2000));
        if (sessions_.empty() || random.chance(GetParam().open_percent)) {
            const echo::client_key client = random.next(GetParam().ports);
            const std::size_t found = book_.find(client);
            if (found == echo::session_book::none)
                open(client);
            else
                restand(found, echo::after_service_datagram(current(found), now_));
            return;
        }
        const std::size_t slot = any_slot(random);
        const echo::standing standing = current(slot);
        switch (random.pick(7)) {
        case 0:
        case 1:
            restand(slot,
                    echo::after_session_datagram(standing, echo::session_datagram::speech, now_, now_ms_));
            break;
        case 2: {
            const echo::session_datagram kind =
                random.chance(50) ? echo::session_datagram::echo : echo::session_datagram::exact_echo;
            restand(slot, echo::after_session_datagram(standing, kind, now_, now_ms_));
            break;
        }
        case 3:
        case 4: {
            const echo::error_path path =
                random.chance(50) ? echo::error_path::reading : echo::error_path::answering;
            const echo::socket_error error =
                random.chance(50) ? echo::socket_error::refused : echo::socket_error::unreachable;
            const bool held = random.chance(80);
            if (echo::judge_error(standing, path, error, [&] { return held; }) != echo::error_action::keep)
                close(slot);
            break;
        }
        case 5:
            close(slot);
            break;
        default:
            book_.lapse_due(now_ms_);
            if (const std::optional<std::size_t> victim = oracle_victim(sessions_, now_ms_))
                close(*victim);
            break;
        }
    }

    // Whether the book agrees with the oracle on everything it answers.
    testing::AssertionResult agrees(random_clients& random, std::size_t step)
    {
        const auto failure = [&] {
            return testing::AssertionFailure()
                   << "after step " << step << " of seed " << GetParam().seed << ": ";
        };
        if (book_.size() != sessions_.size())
            return failure() << "the book holds " << book_.size() << " sessions, the oracle "
                             << sessions_.size();
        book_.lapse_due(now_ms_);
        const std::optional<std::size_t> expected = oracle_victim(sessions_, now_ms_);
        const std::size_t victim = book_.victim();
        if (victim != expected.value_or(echo::session_book::none))
            return failure() << "the book's victim is slot " << victim << ", the rule's "
                             << (expected ? std::to_string(*expected) : "none");
        for (const auto& [slot, session] : sessions_) {
            const echo::standing& held = book_.standing_of(slot);
            if (held.established != session.standing.established ||
                held.last_used != session.standing.last_used || held.heard_ms != session.standing.heard_ms ||
                held.lapsed != (group_of(session.standing, now_ms_) == 1))
                return failure() << "slot " << slot << " stands otherwise in the book";
            if (book_.find(session.client) != slot)
                return failure() << "client of slot " << slot << " found at " << book_.find(session.client);
            if (!book_.holds_port(session.port))
                return failure() << "port " << session.port << " of slot " << slot << " not held";
        }
        // A few clients without a session, and ports that none holds.
        for (int i = 0; i < 4; ++i) {
            const echo::client_key client = random.next(GetParam().ports);
            const bool kept = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
                return entry.second.client.address == client.address &&
                       entry.second.client.port == client.port;
            });
            if (!kept && book_.find(client) != echo::session_book::none)
                return failure() << "a client without a session was found";
            const auto port = static_cast<std::uint16_t>(32768 + random.pick(600));
            const bool held = std::any_of(sessions_.begin(), sessions_.end(),
                                          [&](const auto& entry) { return entry.second.port == port; });
            if (book_.holds_port(port) != held)
                return failure() << "port " << port << " held: the book says " << book_.holds_port(port);
        }
        return testing::AssertionSuccess();
    }

    echo::session_book book_;
    std::map<std::size_t, kept_session> sessions_;
    echo::tick now_ = 1;
    echo::milliseconds now_ms_ = 1000;
    std::uint64_t opened_ = 0;
};

TEST_P(SessionBookTest, AgreesWithThePlainScanAfterEveryStep)
{
    random_clients random(GetParam().seed);
    std::size_t largest = 0;
    for (std::size_t i = 0; i < GetParam().steps; ++i) {
        step(random);
        ASSERT_FALSE(HasFatalFailure());
        largest = std::max(largest, sessions_.size());
        ASSERT_TRUE(agrees(random, i));
    }
    EXPECT_EQ(largest, GetParam().capacity) << "the sequence never filled the table";
}

INSTANTIATE_TEST_SUITE_P(Sequences, SessionBookTest,
                         ::testing::Values(differential_case{"OneSession", 1, 10000, 50, 4, 11},
                                           differential_case{"TwoSessions", 2, 10000, 50, 4, 12},
                                           differential_case{"ThreeSessions", 3, 10000, 55, 4, 13},
                                           differential_case{"SevenSessions", 7, 10000, 60, 6, 14},
                                           differential_case{"SixtyFourSessions", 64, 10000, 70, 40, 15},
                                           differential_case{"SixtyFourManyClients", 64, 10000, 75, 2000, 16},
                                           differential_case{"FullTable", echo::max_sessions, 12000, 95, 2000,
                                                             17}),
                         test::case_name{});

// Clients whose sessions were closed are gone from the index, and those
// after them in its probe sequences are still found: a full table emptied
// in an order other than that of opening.
TEST(SessionBookIndexTest, ClosedClientsLeaveTheOthersFound)
{
    constexpr std::size_t capacity = 1000;
    echo::session_book book;
    ASSERT_TRUE(book.allocate(capacity, 99));
    std::vector<std::size_t> slots;
    for (std::uint16_t i = 0; i < capacity; ++i)
        slots.push_back(
            book.open({0x0100000A, static_cast<std::uint16_t>(i)}, i, echo::open_standing(i + 1, 1, i)));
    for (std::size_t i = 0; i < capacity; i += 3)
        book.close(slots[i]);
    for (std::uint16_t i = 0; i < capacity; ++i) {
        const std::size_t found = book.find({0x0100000A, i});
        if (i % 3 == 0) {
            EXPECT_EQ(found, echo::session_book::none) << "client " << i;
            EXPECT_FALSE(book.holds_port(i)) << "port " << i;
        } else {
            EXPECT_EQ(found, slots[i]) << "client " << i;
            EXPECT_TRUE(book.holds_port(i)) << "port " << i;
        }
    }
}

}  // namespace
