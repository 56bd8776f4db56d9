// Each session costs the echo server a descriptor: at start it raises its
// soft limit toward the hard one, as far as a full table needs.
#pragma once

#include <cstddef>

namespace echo {

// Raises the soft descriptor limit as far as a full table needs and the
// hard limit allows, and returns how many sessions the limit then leaves
// room for (session_rules.hpp). A limit that cannot be read or raised is
// kept as it is: the table is sized for it, or for a full table when it
// cannot be read, and a socket that fails for want of a descriptor makes a
// session give way all the same.
[[nodiscard]] std::size_t raise_descriptor_limit();

}  // namespace echo
