#include "payload_hash.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace echo {
namespace {

// Four lanes each fold 16 bytes of a 64-byte stripe into themselves with
// one 64 x 64 -> 128-bit multiplication, whose halves are mixed back
// (the "mum" of the wyhash family): a multiplication for 16 bytes, and the
// four lanes' multiplications run side by side.
constexpr std::size_t stripe = 64;
constexpr std::size_t lanes = 4;
constexpr std::array<std::uint64_t, lanes> lane_keys{0xA0761D6478BD642F, 0xE7037ED1A0B428DB,
                                                     0x8EBC6AF09C88C6E3, 0x589965CC75374CC3};
constexpr std::uint64_t tail_key = 0x1D8E4E27C47D124F;

// The low half of a * b mixed with its high half.
std::uint64_t mum(std::uint64_t a, std::uint64_t b)
{
#if defined(__SIZEOF_INT128__)
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
    // The same from 32-bit halves, where the compiler has no 128-bit type.
    const std::uint64_t a_low = a & 0xFFFFFFFF;
    const std::uint64_t a_high = a >> 32;
    const std::uint64_t b_low = b & 0xFFFFFFFF;
    const std::uint64_t b_high = b >> 32;
    const std::uint64_t low_low = a_low * b_low;
    const std::uint64_t high_low = a_high * b_low;
    const std::uint64_t low_high = a_low * b_high;
    const std::uint64_t middle = (low_low >> 32) + (high_low & 0xFFFFFFFF) + (low_high & 0xFFFFFFFF);
    const std::uint64_t low = (middle << 32) | (low_low & 0xFFFFFFFF);
    const std::uint64_t high = a_high * b_high + (high_low >> 32) + (low_high >> 32) + (middle >> 32);
    return low ^ high;
#endif
}

std::uint64_t read_word(const char* bytes)
{
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

struct hash_state {
    std::array<std::uint64_t, lanes> lane = lane_keys;
};

void absorb(hash_state& state, const char* bytes, std::size_t stripes)
{
    for (std::size_t i = 0; i < stripes; ++i, bytes += stripe) {
        for (std::size_t l = 0; l < lanes; ++l) {
            const char* const pair = bytes + l * 2 * sizeof(std::uint64_t);
            state.lane[l] =
                mum(read_word(pair) ^ lane_keys[l], read_word(pair + sizeof(std::uint64_t)) ^ state.lane[l]);
        }
    }
}

// The hash of length bytes whose whole stripes state holds, with tail, the
// rest (under a stripe), after them.
std::uint64_t finish(const hash_state& state, const char* tail, std::size_t tail_length, std::size_t length)
{
    std::uint64_t hash = mum(state.lane[0] ^ state.lane[2], state.lane[1] ^ state.lane[3] ^ length);
    for (; tail_length >= sizeof(std::uint64_t);
         tail += sizeof(std::uint64_t), tail_length -= sizeof(std::uint64_t))
        hash = mum(hash ^ read_word(tail), tail_key);
    if (tail_length > 0) {
        // The last bytes as a word of their own, zeros after them; the
        // length above tells them from bytes that are zeros.
        std::uint64_t last = 0;
        std::memcpy(&last, tail, tail_length);
        hash = mum(hash ^ last, tail_key ^ tail_length);
    }
    return mum(hash, tail_key ^ lane_keys[0]);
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
