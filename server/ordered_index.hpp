// An ordered set of small integer nodes (0 to capacity - 1), kept as a
// treap over arrays that are allocated once: insertion, removal and the
// first node cost O(log n) on average, and nothing is allocated once
// allocate has. The order is that of less, which compares two nodes by
// whatever keys the owner keeps for them; a node's key must not change
// while it is in the set, and no two nodes may compare equal.
#pragma once

#include "fixed_array.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace echo {

// The node that an empty ordered_index has first, and an absent child.
inline constexpr std::uint32_t no_node = 0xFFFFFFFF;

template <class Less>
class ordered_index {
public:
    explicit ordered_index(Less less) : less_(std::move(less)) {}

    // Makes room for nodes 0 to capacity - 1, with seed for the
    // priorities; returns whether it could.
    [[nodiscard]] bool allocate(std::size_t capacity, std::uint64_t seed)
    {
        state_ = seed | 1;
        root_ = no_node;
        return left_.allocate(capacity) && right_.allocate(capacity) && priority_.allocate(capacity);
    }

    [[nodiscard]] bool empty() const { return root_ == no_node; }

    void insert(std::uint32_t node)
    {
        left_[node] = no_node;
        right_[node] = no_node;
        priority_[node] = next_priority();
        root_ = insert_into(root_, node);
    }

    void erase(std::uint32_t node) { root_ = erase_from(root_, node); }

    // The first node, or no_node when the set is empty.
    [[nodiscard]] std::uint32_t first() const
    {
        std::uint32_t node = root_;
        if (node == no_node)
            return no_node;
        while (left_[node] != no_node)
            node = left_[node];
        return node;
    }

    // The first node for which at_or_after holds, or no_node: at_or_after must
    // be false for every node before some point of the order and true from
    // there on.
    template <class Predicate>
    [[nodiscard]] std::uint32_t first_where(Predicate at_or_after) const
    {
        std::uint32_t found = no_node;
        for (std::uint32_t node = root_; node != no_node;) {
            if (at_or_after(node)) {
                found = node;
                node = left_[node];
            } else {
                node = right_[node];
            }
        }
        return found;
    }

private:
    // xorshift64: priorities that no order of insertion can line up.
    std::uint64_t next_priority()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }

    // Splits tree into the nodes before node and those after it.
    // NOLINTNEXTLINE(misc-no-recursion): as deep as the tree, O(log n) for random priorities
    std::pair<std::uint32_t, std::uint32_t> split(std::uint32_t tree, std::uint32_t node)
    {
        if (tree == no_node)
            return {no_node, no_node};
        if (less_(tree, node)) {
            const auto [before, after] = split(right_[tree], node);
            right_[tree] = before;
            return {tree, after};
        }
        const auto [before, after] = split(left_[tree], node);
        left_[tree] = after;
        return {before, tree};
    }

    // Joins two trees, every node of before coming before every node of after.
    // NOLINTNEXTLINE(misc-no-recursion): as deep as the tree, O(log n) for random priorities
    std::uint32_t merge(std::uint32_t before, std::uint32_t after)
    {
        if (before == no_node)
            return after;
        if (after == no_node)
            return before;
        if (priority_[before] > priority_[after]) {
            right_[before] = merge(right_[before], after);
            return before;
        }
        left_[after] = merge(before, left_[after]);
        return after;
    }

    // NOLINTNEXTLINE(misc-no-recursion): as deep as the tree, O(log n) for random priorities
    std::uint32_t insert_into(std::uint32_t tree, std::uint32_t node)
    {
        if (tree == no_node)
            return node;
        if (priority_[node] > priority_[tree]) {
            const auto [before, after] = split(tree, node);
            left_[node] = before;
            right_[node] = after;
            return node;
        }
        if (less_(node, tree))
            left_[tree] = insert_into(left_[tree], node);
        else
            right_[tree] = insert_into(right_[tree], node);
        return tree;
    }

    // NOLINTNEXTLINE(misc-no-recursion): as deep as the tree, O(log n) for random priorities
    std::uint32_t erase_from(std::uint32_t tree, std::uint32_t node)
    {
        if (tree == no_node)
            return no_node;
        if (tree == node)
            return merge(left_[tree], right_[tree]);
        if (less_(node, tree))
            left_[tree] = erase_from(left_[tree], node);
        else
            right_[tree] = erase_from(right_[tree], node);
        return tree;
    }

    Less less_;
    fixed_array<std::uint32_t> left_;
    fixed_array<std::uint32_t> right_;
    fixed_array<std::uint64_t> priority_;
    std::uint64_t state_ = 1;
    std::uint32_t root_ = no_node;
};

}  // namespace echo
