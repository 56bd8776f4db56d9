// The resolver options of a lookup that is meant to fail. A reserved name
// (.invalid) has no address anywhere, but the name server may never answer
// the question: with the resolver's defaults, 5 s a try and 2 tries for each
// server, such a lookup takes 10 s or more before it gives up. One try of
// 1 s for each server bounds it by the servers that resolv.conf names, 3 at
// most, and needs no privileges; the resolver reads them from the
// environment of the process when it first looks a name up.
#pragma once

namespace test {

inline constexpr const char* resolver_options_variable = "RES_OPTIONS";
inline constexpr const char* quick_resolver_options = "timeout:1 attempts:1";

}  // namespace test
