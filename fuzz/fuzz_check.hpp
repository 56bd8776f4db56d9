// The one way a fuzz target reports a finding: a message on standard error
// and abort, which libFuzzer catches and saves the input for as crash-*.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Ends the run with "<target>: <what>" unless holds.
inline void check(bool holds, const char* target, const char* what)
{
    if (holds)
        return;
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

}  // namespace fuzz
