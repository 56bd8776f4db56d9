// The programs under test and the commands that they run under. By default
// the tests run the client and the echo server built next to them; at run
// time other builds can take their place, such as a cross-built one under an
// emulator or one built against another C++ library:
//
//   UDP_CLIENT_TEST_CLIENT_PATH     the client to run instead of the built one
//   UDP_CLIENT_TEST_SERVER_PATH     the echo server to run instead
//   UDP_CLIENT_TEST_WRAPPER         words that go before the client's command line,
//                                   such as "valgrind -q" or "qemu-s390x -L /usr/s390x-linux-gnu"
//   UDP_CLIENT_TEST_SERVER_WRAPPER  the same for the echo server
//
// A wrapper's words are split at blanks; its first word is found on PATH.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace test {

// The executables under test.
[[nodiscard]] std::string client_path();
[[nodiscard]] std::string server_path();

// The wrapper's words that the program at path runs under: the client's or
// the server's, none for any other program (an installed one, cmake).
[[nodiscard]] std::vector<std::string> wrapper_of(const std::string& path);

// The words that a child runs for path and its arguments: the outer commands
// (strace, ip netns exec, tmux; see spawn_options::outer), then the
// program's own wrapper, then path and the arguments. Where a command line
// is handed on as text, as to tmux, these are its words.
[[nodiscard]] std::vector<std::string> command_words(const std::string& path,
                                                     const std::vector<std::string>& arguments,
                                                     const std::vector<std::string>& outer = {});

// Whether the client runs under a wrapper of any kind: its memory figures
// are then the wrapper's, not the client's.
[[nodiscard]] bool client_wrapped();

// Whether the program at path runs under a tool such as valgrind, which runs
// the program's own code in its process, with memory and descriptors of its
// own (a log file on the first free number, say). Not an emulator.
[[nodiscard]] bool under_tool(const std::string& path);

// Whether the program at path runs under an emulator of another machine:
// its wrapper's command is one of qemu-user's (qemu-s390x and the like).
// valgrind and other tools that run the program's own machine code are not
// emulators here.
[[nodiscard]] bool emulated(const std::string& path);

// What an emulated program cannot show as a native one does.
enum class emulation_gap {
    // A descriptor or address-space limit that the program starts with but
    // the emulator, which starts first under the same limit, needs for itself.
    start_up_limits,
    // /proc readings of the process, which are the emulator's own.
    process_readings,
    // IP_PKTINFO ancillary data, which qemu 7.2 does not translate.
    packet_info,
    // The system calls that strace sees and injects faults into: the
    // emulator makes hundreds of its own at start-up (reads, opens) and
    // makes some of the program's under other names (poll as ppoll).
    system_calls,
};

// Why a case that depends on gap cannot hold for the program at path as the
// tests run it; empty when it can (a native program, or one under valgrind).
// A case tests it first and skips with the reason:
//
//   if (const std::string why = test::emulation_skip(test::client_path(), test::emulation_gap::packet_info);
//       !why.empty())
//       GTEST_SKIP() << why;
[[nodiscard]] std::string emulation_skip(const std::string& path, emulation_gap gap);

// Why the program at path cannot start as the tests run it with its limit
// of resource (RLIMIT_NOFILE or RLIMIT_AS) at value; empty when it can. An
// emulator starts first under the same limit and needs more of it for
// itself (emulation_gap::start_up_limits). So does a tool such as valgrind:
// its own memory counts against the address space, and its launcher may be
// a script, as Debian's valgrind is, which the shell reads from descriptor
// 10. Above that, valgrind keeps its own descriptors beyond the program's
// limit, all but its log, which may take the first free number below it.
[[nodiscard]] std::string start_up_limit_skip(const std::string& path, int resource, rlim_t value);

// Why a case that runs both programs as a user does, from one directory and
// with no wrapper (a script, or commands with that directory on PATH),
// cannot run the programs that the tests run; empty when it can.
[[nodiscard]] std::string user_run_skip();

}  // namespace test
