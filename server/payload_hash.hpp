// What a datagram's payload is known by, to tell an answer that comes back
// from a client that speaks: its length and a 64-bit hash, taken a word at
// a time in one pass over the payload, for the payload itself and for its
// answer (the payload less one trailing line break) at once. Any good
// non-cryptographic hash serves: a collision costs one datagram its
// establishing a session, nothing more.
#pragma once

#include "session_rules.hpp"

#include <span>

namespace echo {

[[nodiscard]] payload_fingerprints fingerprint_payload(std::span<const char> payload);

}  // namespace echo
