// What a program leaves running behind it. A test process that is a child
// subreaper (PR_SET_CHILD_SUBREAPER) becomes the parent of every process
// that a child of its starts and leaves running, however deep, so that it
// can tell that nothing was left, and end what was.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace test {

using namespace std::chrono_literals;

// Makes this process a child subreaper. Fails with the cause, or when it
// has children already, which would pass for ones left behind.
[[nodiscard]] testing::AssertionResult become_subreaper();
// Ends every child left (end_children without patience) and stops being a
// subreaper, so that the next case starts as this one did.
void stop_being_subreaper();

// Waits up to patience (scaled) for each child of this process to end, and
// reaps it; one still running then is ended by its pid. Returns those by
// pid and name, or an empty text when every child ended by itself. A
// program's own helper (such as LeakSanitizer's, at the client's exit) may
// outlive it for a moment, and counts as left behind only if it stays.
std::string end_children(std::chrono::milliseconds patience);

// Fails when a child of this process still runs after patience, naming
// each; they are ended, so that a failed test leaves nothing behind either.
[[nodiscard]] testing::AssertionResult no_children_left(std::chrono::milliseconds patience = 2s);

}  // namespace test
