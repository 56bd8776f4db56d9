// The session table's bookkeeping, apart from its sockets: which slot holds
// which client, which ports the sessions hold, and the order in which they
// give way (session_rules.hpp), each kept up to date as sessions open,
// change and close, so that finding a client, checking a port and choosing
// the session that gives way each cost the same at 4096 sessions as at 64.
// Everything is allocated at start; nothing after.
#pragma once

#include "fixed_array.hpp"
#include "key_index.hpp"
#include "ordered_index.hpp"
#include "session_rules.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace echo {

// A client's address and port, in network order.
struct client_key {
    std::uint32_t address;
    std::uint16_t port;
};

class session_book {
public:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    session_book();
    // The indexes refer to the book's own arrays.
    session_book(const session_book&) = delete;
    session_book& operator=(const session_book&) = delete;
    session_book(session_book&&) = delete;
    session_book& operator=(session_book&&) = delete;
    ~session_book() = default;

    // Makes room for capacity sessions, at least one, the book empty; seed
    // varies the hashes and the trees' shapes from one run to the next.
    // Returns whether it could.
    [[nodiscard]] bool allocate(std::size_t capacity, std::uint64_t seed);

    [[nodiscard]] std::size_t capacity() const { return slots_.size(); }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool full() const { return size_ == slots_.size(); }

    // The slot of client's session, or none.
    [[nodiscard]] std::size_t find(const client_key& client) const;

    // Opens a session for client, whose socket holds port, in a free slot;
    // returns the slot. The book must not be full, nor hold client already.
    std::size_t open(const client_key& client, std::uint16_t port, const standing& session);

    // Closes the session in the slot, which frees it.
    void close(std::size_t slot_index);

    // Closes the session in the slot and opens one for client, whose socket
    // holds port, in the same slot; returns the slot.
    std::size_t replace(std::size_t slot_index, const client_key& client, std::uint16_t port,
                        const standing& session);

    [[nodiscard]] bool is_open(std::size_t slot) const { return slots_[slot].open; }
    [[nodiscard]] const standing& standing_of(std::size_t slot) const { return slots_[slot].session; }
    [[nodiscard]] const client_key& client_of(std::size_t slot) const { return slots_[slot].client; }

    // Gives the session in the slot a new standing, of the same host.
    void restand(std::size_t slot_index, const standing& session);

    // Lapses every established session that is due to at now_ms (the
    // rules' is_due_to_lapse), longest silent first, so that the order of
    // giving way holds at now_ms.
    void lapse_due(milliseconds now_ms);

    // The slot of the session that gives way to a newcomer, or none when
    // no session is open.
    [[nodiscard]] std::size_t victim() const;

    // Whether an open session's socket holds port.
    [[nodiscard]] bool holds_port(std::uint16_t port) const { return port_users_[port] != 0; }

private:
    struct slot {
        client_key client;
        std::uint16_t port;
        bool open;
        standing session;
        give_way_rank rank;
        std::uint32_t host;  // its host's record
    };

    struct host_record {
        host_id host;
        std::size_t sessions;  // in every group
        std::array<std::size_t, give_way_groups> in_group;
        // The slot of the session that goes first, for each group it has any in.
        std::array<std::uint32_t, give_way_groups> first;
    };

    struct client_key_of {
        const session_book* book;
        std::uint64_t operator()(std::uint32_t value) const;
    };
    struct host_key_of {
        const session_book* book;
        std::uint64_t operator()(std::uint32_t value) const;
    };
    // Orders slots by group, host, then their order of giving way.
    struct slot_order {
        const session_book* book;
        bool operator()(std::uint32_t a, std::uint32_t b) const;
    };
    // Orders a host's place in each group (record * give_way_groups + group)
    // by gives_way_before.
    struct host_order {
        const session_book* book;
        bool operator()(std::uint32_t a, std::uint32_t b) const;
    };

    [[nodiscard]] host_candidate candidate_of(std::uint32_t place) const;
    [[nodiscard]] static bool is_heard(const standing& session)
    {
        return session.established && !session.lapsed;
    }
    void unlink_heard(std::uint32_t index);
    void link_heard(std::uint32_t index);
    [[nodiscard]] std::uint32_t find_or_add_host(host_id host);
    void attach(std::uint32_t index);
    void detach(std::uint32_t index);

    fixed_array<slot> slots_;
    fixed_array<std::uint32_t> free_slots_;  // the first capacity - size of them
    std::size_t size_ = 0;
    fixed_array<host_record> hosts_;
    fixed_array<std::uint32_t> free_hosts_;
    std::size_t free_host_count_ = 0;
    fixed_array<std::uint16_t> port_users_;  // for each port number, the sessions on it
    key_index<client_key_of> clients_;
    key_index<host_key_of> host_index_;
    ordered_index<slot_order> order_;
    ordered_index<host_order> host_places_;
    // The established sessions that have not lapsed, as a list in the order
    // that their clients were last heard, longest silent first.
    fixed_array<std::uint32_t> heard_before_;
    fixed_array<std::uint32_t> heard_after_;
    std::uint32_t longest_silent_ = no_node;
    std::uint32_t last_heard_ = no_node;
};

}  // namespace echo
