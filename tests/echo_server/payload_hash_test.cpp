// The fingerprints that tell an answer that comes back from a client that
// speaks: an answer's fingerprint is that of the same bytes received, so an
// echo is known whatever its length, and a change of any one byte or of the
// length changes it.

#include "payload_hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <utility>

namespace {

std::string text_of(std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += static_cast<char>('a' + (i * 7) % 26);
    return text;
}

echo::payload_fingerprints fingerprints_of(const std::string& text)
{
    return echo::fingerprint_payload(std::span<const char>(text.data(), text.size()));
}

bool same(const echo::fingerprint& a, const echo::fingerprint& b)
{
    return a.length == b.length && a.hash == b.hash;
}

// Lengths on both sides of every boundary of the hash's words and stripes,
// and the largest datagram.
TEST(PayloadHashTest, AnswerSentBackIsKnownAtEveryLength)
{
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 130; ++length)
        lengths.push_back(length);
    lengths.push_back(65000);
    lengths.push_back(65506);
    for (const std::size_t length : lengths) {
        const std::string text = text_of(length);
        const echo::payload_fingerprints with_break = fingerprints_of(text + "\n");
        const echo::payload_fingerprints without = fingerprints_of(text);
        // The answer to "text\n" is "text": a reflector sends back "text".
        EXPECT_TRUE(same(with_break.answer, without.payload)) << "length " << length;
        EXPECT_EQ(with_break.answer.length, length);
        EXPECT_EQ(with_break.payload.length, length + 1);
        // A datagram with no line break is its own answer.
        EXPECT_TRUE(same(without.answer, without.payload)) << "length " << length;
        // The answer to "text\n\n" is "text\n", known when it comes back.
        EXPECT_TRUE(same(fingerprints_of(text + "\n\n").answer, with_break.payload)) << "length " << length;
    }
}

TEST(PayloadHashTest, EveryByteAndTheLengthCount)
{
    const std::string base = text_of(100);
    std::set<std::uint64_t> hashes{fingerprints_of(base).payload.hash};
    for (std::size_t i = 0; i < base.size(); ++i) {
        std::string changed = base;
        changed[i] = static_cast<char>(changed[i] ^ 1);
        EXPECT_TRUE(hashes.insert(fingerprints_of(changed).payload.hash).second)
            << "byte " << i << " is not counted";
    }
    // Zero bytes at the end: the same words, another length.
    std::string padded;
    for (std::size_t length = 0; length < 40; ++length, padded += '\0')
        EXPECT_TRUE(hashes.insert(fingerprints_of(padded).payload.hash).second) << length << " zero bytes";
}

}  // namespace
