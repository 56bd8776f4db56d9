// UDP ports on 127.0.0.1 for the tests: ones that the system picks, and the
// programs' default, 6000, which the whole machine shares.
#pragma once

#include <cstdint>

namespace test {

// A UDP port on 127.0.0.1 that no socket held when it was asked for; 0 when
// none could be had.
[[nodiscard]] std::uint16_t find_free_port();

// Whether a UDP port on 127.0.0.1 (or the wildcard address) is free to bind.
[[nodiscard]] bool udp_port_free(std::uint16_t port);

// The port that both programs' manuals give as their default, 6000, for a
// case that binds it, sends to it or starts a program that does. The port
// is one for the whole machine, so every such case has Port6000 in its full
// name (its suite's, a table's instantiation prefix or its own) and takes
// the one lock that tests/CMakeLists.txt gives those names; a case whose
// name lacks it would race the others for the port, and fails here.
[[nodiscard]] std::uint16_t default_port();

// Fails the current case when port is the default one and the case does not
// take its lock; the helpers that bind or probe a port of the caller's
// choice call it.
void expect_port_lock(std::uint16_t port);

}  // namespace test
