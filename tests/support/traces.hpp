// The traces that the client prints on standard output before the bytes of
// each transfer, as the tests expect them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace test {

// "<verb> <port> : " and then text: verb is "send" for a line sent, "recv"
// for a datagram received, and text is what follows the prefix on the
// console (a received payload's line break included).
[[nodiscard]] std::string trace(std::string_view verb, std::uint16_t port, std::string_view text = {});
// The same with the port as the console showed it, for a port read back
// from the client's output.
[[nodiscard]] std::string trace(std::string_view verb, std::string_view port, std::string_view text = {});

}  // namespace test
