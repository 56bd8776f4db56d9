#include "payload_hash.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace echo {
namespace {

// The rounds and constants of xxHash64, a well-studied hash of this kind:
// four lanes take a 32-byte stripe at a time, so that the multiplications
// of one stripe run side by side.
constexpr std::uint64_t prime_1 = 0x9E3779B185EBCA87;
constexpr std::uint64_t prime_2 = 0xC2B2AE3D27D4EB4F;
constexpr std::uint64_t prime_3 = 0x165667B19E3779F9;
constexpr std::uint64_t prime_4 = 0x85EBCA77C2B2AE63;
constexpr std::uint64_t prime_5 = 0x27D4EB2F165667C5;
constexpr std::size_t stripe = 32;
constexpr std::size_t lanes = 4;

struct hash_state {
    std::array<std::uint64_t, lanes> lane{prime_1 + prime_2, prime_2, 0, 0 - prime_1};
};

std::uint64_t read_word(const char* bytes)
{
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

std::uint32_t read_half(const char* bytes)
{
    std::uint32_t half = 0;
    std::memcpy(&half, bytes, sizeof half);
    return half;
}

std::uint64_t mix_round(std::uint64_t accumulator, std::uint64_t word)
{
    return std::rotl(accumulator + word * prime_2, 31) * prime_1;
}

void absorb(hash_state& state, const char* bytes, std::size_t stripes)
{
    for (std::size_t i = 0; i < stripes; ++i, bytes += stripe) {
        for (std::size_t l = 0; l < lanes; ++l)
            state.lane[l] = mix_round(state.lane[l], read_word(bytes + l * sizeof(std::uint64_t)));
    }
}

// The hash of length bytes whose whole stripes state holds, with tail, the
// rest (under a stripe), after them.
std::uint64_t finish(const hash_state& state, const char* tail, std::size_t tail_length, std::size_t length)
{
    std::uint64_t hash = prime_5;
    if (length >= stripe) {
        hash = std::rotl(state.lane[0], 1) + std::rotl(state.lane[1], 7) + std::rotl(state.lane[2], 12) +
               std::rotl(state.lane[3], 18);
        for (const std::uint64_t lane : state.lane)
            hash = (hash ^ mix_round(0, lane)) * prime_1 + prime_4;
    }
    hash += length;
    for (; tail_length >= sizeof(std::uint64_t);
         tail += sizeof(std::uint64_t), tail_length -= sizeof(std::uint64_t))
        hash = std::rotl(hash ^ mix_round(0, read_word(tail)), 27) * prime_1 + prime_4;
    if (tail_length >= sizeof(std::uint32_t)) {
        hash = std::rotl(hash ^ (read_half(tail) * prime_1), 23) * prime_2 + prime_3;
        tail += sizeof(std::uint32_t);
        tail_length -= sizeof(std::uint32_t);
    }
    for (; tail_length > 0; ++tail, --tail_length)
        hash = std::rotl(hash ^ (static_cast<unsigned char>(*tail) * prime_5), 11) * prime_1;
    hash ^= hash >> 33;
    hash *= prime_2;
    hash ^= hash >> 29;
    hash *= prime_3;
    hash ^= hash >> 32;
    return hash;
}

}  // namespace

payload_fingerprints fingerprint_payload(std::span<const char> payload)
{
    const std::size_t length = payload.size();
    const bool has_break = length > 0 && payload[length - 1] == '\n';
    const std::size_t answer_length = has_break ? length - 1 : length;
    const char* const bytes = payload.data();

    hash_state state;
    const std::size_t stripes = answer_length / stripe;
    absorb(state, bytes, stripes);
    const char* const rest = bytes + stripes * stripe;
    const fingerprint answer{answer_length,
                             finish(state, rest, answer_length - stripes * stripe, answer_length)};
    if (!has_break)
        return {answer, answer};
    // The line break may complete a stripe of the payload's own.
    const std::size_t rest_length = length - stripes * stripe;
    if (rest_length == stripe) {
        absorb(state, rest, 1);
        return {{length, finish(state, bytes + length, 0, length)}, answer};
    }
    return {{length, finish(state, rest, rest_length, length)}, answer};
}

}  // namespace echo
