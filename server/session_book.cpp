/*
 * Keeps several indexes in step over one array of slots. Opening a session takes a slot from the
 * free stack, finds or adds its host's record, and enters the slot in the client index, the order
 * of giving way and, if it is heard, the list by silence; closing undoes each step. The indexes
 * store bare numbers and read keys and ranks back out of the slots and host records, so an entry
 * leaves an index before the data that it is ordered by changes, and returns afterwards.
 */
#include "session_book.hpp"

namespace echo {
namespace {

constexpr std::size_t port_numbers = 65536;

std::uint64_t key_of(const client_key& client)
{
    // The port fills the low 16 bits and the address the 32 above them, so two clients never share
    // a key: address 2 with port 3 gives 131075.
    return std::uint64_t{client.address} << 16 | client.port;
}

// Whether a comes before b in group, then host.
bool before_host(const give_way_rank& a, give_way_group group, host_id host)
{
    return a.group != group ? a.group < group : a.host < host;
}

}  // namespace

std::uint64_t session_book::client_key_of::operator()(std::uint32_t value) const
{
    return key_of(book->slots_[value].client);
}

std::uint64_t session_book::host_key_of::operator()(std::uint32_t value) const
{
    return book->hosts_[value].host;
}

bool session_book::slot_order::operator()(std::uint32_t a, std::uint32_t b) const
{
    const give_way_rank& first = book->slots_[a].rank;
    const give_way_rank& second = book->slots_[b].rank;
    // Sessions of one group and host lie side by side in this order, which lets detach find a
    // host's next session with one search.
    if (first.group != second.group || first.host != second.host)
        return before_host(first, second.group, second.host);
    if (first.order != second.order || first.tie != second.tie)
        return goes_before(first, second);
    // The slot number settles equal ranks, so two different slots never compare as equal.
    return a < b;
}

bool session_book::host_order::operator()(std::uint32_t a, std::uint32_t b) const
{
    const host_candidate first = book->candidate_of(a);
    const host_candidate second = book->candidate_of(b);
    if (gives_way_before(first, second))
        return true;
    if (gives_way_before(second, first))
        return false;
    return a < b;
}

session_book::session_book()
    : clients_(client_key_of{this}),
      host_index_(host_key_of{this}),
      order_(slot_order{this}),
      host_places_(host_order{this})
{}

bool session_book::allocate(std::size_t capacity, std::uint64_t seed)
{
    const std::size_t slots = capacity == 0 ? 1 : capacity;
    // At worst each session has a host of its own, so there are as many host records as slots,
    // with a place for each group: 4096 sessions need 12288 places.
    if (!slots_.allocate(slots) || !free_slots_.allocate(slots) || !hosts_.allocate(slots) ||
        !free_hosts_.allocate(slots) || !port_users_.allocate(port_numbers) ||
        !clients_.allocate(slots, seed) || !host_index_.allocate(slots, seed ^ 0x5DEECE66D) ||
        !order_.allocate(slots, seed) || !host_places_.allocate(slots * give_way_groups, seed ^ 0xB5297A4D) ||
        !heard_before_.allocate(slots) || !heard_after_.allocate(slots))
        return false;
    longest_silent_ = no_node;
    last_heard_ = no_node;
    // Taken from the end: slot 0 first.
    for (std::size_t i = 0; i < slots; ++i) {
        free_slots_[i] = static_cast<std::uint32_t>(slots - 1 - i);
        free_hosts_[i] = static_cast<std::uint32_t>(slots - 1 - i);
    }
    size_ = 0;
    free_host_count_ = slots;
    return true;
}

std::size_t session_book::find(const client_key& client) const
{
    const std::uint32_t found = clients_.find(key_of(client));
    return found == no_value ? none : found;
}

std::size_t session_book::open(const client_key& client, std::uint16_t port, const standing& session)
{
    // The free slots are a stack whose top follows from size_: with 4 slots and 1 open, entry 4 -
    // 1 - 1 = 2 is the top, and in a new book it holds slot 1.
    const std::uint32_t index = free_slots_[slots_.size() - 1 - size_];
    slot& opened = slots_[index];
    opened.client = client;
    opened.port = port;
    opened.open = true;
    opened.session = session;
    opened.rank = rank_of(session);
    opened.host = find_or_add_host(session.host);
    ++hosts_[opened.host].sessions;
    ++port_users_[port];
    ++size_;
    // The client index and the order read their keys from the slot, so its fields are written
    // before either takes it in.
    clients_.insert(index);
    attach(index);
    if (is_heard(session))
        link_heard(index);
    return index;
}

void session_book::close(std::size_t slot_index)
{
    const auto at = static_cast<std::uint32_t>(slot_index);
    slot& closed = slots_[at];
    if (is_heard(closed.session))
        unlink_heard(at);
    // Both removals read the slot's client, rank and host, which therefore stay as they are until
    // the slot is out.
    detach(at);
    clients_.erase(at);
    --port_users_[closed.port];
    --size_;
    host_record& host = hosts_[closed.host];
    if (--host.sessions == 0) {
        // The index reads the host's key from its record, so the entry goes before the record is
        // free for another host.
        host_index_.erase(closed.host);
        free_hosts_[free_host_count_++] = closed.host;
    }
    closed.open = false;
    // As size_ has already dropped, this is the first entry above the free ones: with 4 slots and
    // 2 open, closing one makes size_ 1 and writes entry 2.
    free_slots_[slots_.size() - 1 - size_] = at;
}

std::size_t session_book::replace(std::size_t slot_index, const client_key& client, std::uint16_t port,
                                  const standing& session)
{
    // The slot that close frees is the one that open takes next.
    close(slot_index);
    return open(client, port, session);
}

void session_book::restand(std::size_t slot_index, const standing& session)
{
    const auto at = static_cast<std::uint32_t>(slot_index);
    slot& changed = slots_[at];
    const give_way_rank rank = rank_of(session);
    const bool was_heard = is_heard(changed.session);
    const bool moves = was_heard != is_heard(session) || changed.session.heard_ms != session.heard_ms;
    if (was_heard && moves)
        unlink_heard(at);
    // Stored between the unlinking and the linking, because link_heard places the slot by the
    // heard_ms that it finds there. The order of giving way compares the stored rank instead, so
    // it is not disturbed yet.
    changed.session = session;
    if (is_heard(session) && moves)
        link_heard(at);
    // A use of an established session changes nothing of its order.
    if (rank == changed.rank)
        return;
    // detach finds the slot by its old rank and attach places it by the new one, so the rank
    // changes only while the slot is out of the order.
    detach(at);
    changed.rank = rank;
    attach(at);
}

void session_book::lapse_due(milliseconds now_ms)
{
    // At most every session lapses, once each.
    for (std::size_t i = 0; i < slots_.size() && longest_silent_ != no_node; ++i) {
        const std::uint32_t index = longest_silent_;
        // The list runs from the longest silent, so the first session not yet due ends the walk.
        // One that lapses leaves the list through restand, which brings the next to its head.
        if (!is_due_to_lapse(slots_[index].session, now_ms))
            return;
        restand(index, after_lapse(slots_[index].session));
    }
}

// Takes the slot out of the list of heard sessions.
void session_book::unlink_heard(std::uint32_t index)
{
    // A slot at either end has no neighbour there, so the list's own head or tail is changed in
    // place of a neighbour's link.
    const std::uint32_t before = heard_before_[index];
    const std::uint32_t after = heard_after_[index];
    (before == no_node ? longest_silent_ : heard_after_[before]) = after;
    (after == no_node ? last_heard_ : heard_before_[after]) = before;
}

// Puts the slot into the list of heard sessions, after those heard before
// it: at the end, but for a clock that went back.
void session_book::link_heard(std::uint32_t index)
{
    const milliseconds heard = slots_[index].session.heard_ms;
    std::uint32_t before = last_heard_;
    // Equal times stop the walk, so the newcomer goes after them. With sessions heard at 100, 200
    // and 300, one heard at 250 passes the last and lands after 200.
    while (before != no_node && slots_[before].session.heard_ms > heard)
        before = heard_before_[before];
    const std::uint32_t after = before == no_node ? longest_silent_ : heard_after_[before];
    heard_before_[index] = before;
    heard_after_[index] = after;
    (before == no_node ? longest_silent_ : heard_after_[before]) = index;
    (after == no_node ? last_heard_ : heard_before_[after]) = index;
}

std::size_t session_book::victim() const
{
    const std::uint32_t place = host_places_.first();
    if (place == no_node)
        return none;
    // Place 7 is group 1 of host record 2, as 7 / 3 is 2 with 1 left over.
    return hosts_[place / give_way_groups].first[place % give_way_groups];
}

host_candidate session_book::candidate_of(std::uint32_t place) const
{
    const host_record& host = hosts_[place / give_way_groups];
    const std::size_t group = place % give_way_groups;
    // This holds only for a group in which the host has a session, since first is left stale when
    // the group empties; attach and detach keep such places out of host_places_.
    return {host.in_group[group], slots_[host.first[group]].rank};
}

std::uint32_t session_book::find_or_add_host(host_id host)
{
    const std::uint32_t found = host_index_.find(host);
    if (found != no_value)
        return found;
    // A record is free whenever a slot is, since each record in use has at least one session.
    const std::uint32_t index = free_hosts_[--free_host_count_];
    hosts_[index] = host_record{host, 0, {}, {}};
    host_index_.insert(index);
    return index;
}

// Puts the slot, with its rank, into the order, and its host's place in
// its group where it now belongs.
void session_book::attach(std::uint32_t index)
{
    const slot& added = slots_[index];
    host_record& host = hosts_[added.host];
    const auto group = static_cast<std::size_t>(added.rank.group);
    const auto place = static_cast<std::uint32_t>(added.host * give_way_groups + group);
    // The place is ordered by the host's count and first session, and both may change below, so it
    // comes out first. With a count of zero it was not in.
    if (host.in_group[group] > 0)
        host_places_.erase(place);
    order_.insert(index);
    if (host.in_group[group] == 0 || slot_order{this}(index, host.first[group]))
        host.first[group] = index;
    ++host.in_group[group];
    host_places_.insert(place);
}

// Takes the slot out of the order, and moves its host's place in its group.
void session_book::detach(std::uint32_t index)
{
    const slot& removed = slots_[index];
    host_record& host = hosts_[removed.host];
    const give_way_group group_name = removed.rank.group;
    const auto group = static_cast<std::size_t>(group_name);
    const auto place = static_cast<std::uint32_t>(removed.host * give_way_groups + group);
    host_places_.erase(place);
    order_.erase(index);
    if (--host.in_group[group] == 0)
        return;
    if (host.first[group] == index) {
        const host_id id = removed.rank.host;
        // Entries ahead of this group and host fail the test and the later ones pass. The count is
        // still above zero, so the first to pass is this host's own.
        host.first[group] = order_.first_where(
            [&](std::uint32_t other) { return !before_host(slots_[other].rank, group_name, id); });
    }
    host_places_.insert(place);
}

}  // namespace echo
