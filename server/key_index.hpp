// A hash index from 64-bit keys to small integer values (0 to capacity - 1),
// as open addressing with linear probing over an array allocated once, at
// most half full: a lookup costs a probe or two whatever the number of
// entries, and nothing is allocated once allocate has. The key of a value
// is whatever key_of says, so the owner keeps the keys and the index only
// the values. The hash is seeded, so that no one who chooses the keys (a
// forger choosing addresses and ports) can line them up in one run.
#pragma once

#include "fixed_array.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace echo {

// What a key_index finds for a key that it does not hold.
inline constexpr std::uint32_t no_value = 0xFFFFFFFF;

template <class KeyOf>
class key_index {
public:
    explicit key_index(KeyOf key_of) : key_of_(std::move(key_of)) {}

    // Makes room for capacity values, with seed for the hash; returns
    // whether it could.
    [[nodiscard]] bool allocate(std::size_t capacity, std::uint64_t seed)
    {
        seed_ = seed;
        return buckets_.allocate(std::bit_ceil(2 * capacity + 2));  // zeroed: every bucket empty
    }

    // The value whose key is key, or no_value.
    [[nodiscard]] std::uint32_t find(std::uint64_t key) const
    {
        for (std::size_t at = home_of(key);; at = next(at)) {
            const std::uint32_t value = buckets_[at];
            if (value == empty)
                return no_value;
            if (key_of_(value - 1) == key)
                return value - 1;
        }
    }

    // Adds value, whose key is in the index under no other value.
    void insert(std::uint32_t value)
    {
        std::size_t at = home_of(key_of_(value));
        while (buckets_[at] != empty)
            at = next(at);
        buckets_[at] = value + 1;
    }

    // Removes value, which is in the index; the entries after it move back
    // into the gap, so that no lookup stops short of them.
    void erase(std::uint32_t value)
    {
        std::size_t gap = home_of(key_of_(value));
        while (buckets_[gap] != value + 1)
            gap = next(gap);
        for (std::size_t at = next(gap); buckets_[at] != empty; at = next(at)) {
            const std::size_t home = home_of(key_of_(buckets_[at] - 1));
            // Whether at's entry may fill the gap: its home is not within
            // the gap's side of the run, cyclically (gap, at].
            const bool home_after_gap = gap < at ? (home > gap && home <= at) : (home > gap || home <= at);
            if (!home_after_gap) {
                buckets_[gap] = buckets_[at];
                gap = at;
            }
        }
        buckets_[gap] = empty;
    }

private:
    static constexpr std::uint32_t empty = 0;  // buckets hold value + 1

    [[nodiscard]] std::size_t home_of(std::uint64_t key) const
    {
        // A multiply and a shift of the seeded key (Fibonacci hashing), the
        // high bits mixed into the low ones first.
        std::uint64_t mixed = (key ^ seed_) * 0x9E3779B97F4A7C15;
        mixed ^= mixed >> 29;
        mixed *= 0xBF58476D1CE4E5B9;
        mixed ^= mixed >> 32;
        return static_cast<std::size_t>(mixed) & (buckets_.size() - 1);
    }

    [[nodiscard]] std::size_t next(std::size_t at) const { return (at + 1) & (buckets_.size() - 1); }

    KeyOf key_of_;
    fixed_array<std::uint32_t> buckets_;
    std::uint64_t seed_ = 0;
};

}  // namespace echo
