// The companion echo server as a real process on a free loopback port.

#include "asked_address_fixture.hpp"
#include "case_names.hpp"
#include "child_process.hpp"
#include "descriptor_limit.hpp"
#include "echo_server_fixture.hpp"
#include "echo_server_process.hpp"
#include "proc_readings.hpp"
#include "programs.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string_view>

namespace {

#include "rows_by_name.hpp"

using namespace std::chrono_literals;

// The table of the eviction cases, a crowd's (echo_server_process.hpp).
constexpr std::size_t most_sessions = test::crowd_sessions;

using test::ask;

}  // namespace
