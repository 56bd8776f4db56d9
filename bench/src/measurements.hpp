// The harness's three measurements. Each runs one program once against a
// server of the harness's own on 127.0.0.1 and returns its figures by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct program {
    std::string name;               // as the table shows it
    std::vector<std::string> args;  // "{port}" stands for the server's port
    bool floor_only = false;        // the floor takes part in the bulk send alone
};

struct settings {
    int ping_pong_rounds = 10000;
    int warm_up_rounds = 200;
    int bulk_lines = 1'000'000;
    int receive_datagrams = 200'000;
    int receive_window = 64;
    bool count_syscalls = true;
};

// Figures by name ("round_trips_per_s", ...); note says why a run gave none.
struct run_result {
    std::map<std::string, double> figures;
    std::string note;
};

// args with every "{port}" replaced by port.
std::vector<std::string> fill_port(std::vector<std::string> args, std::uint16_t port);

// The program's command line with the server's port filled in.
std::vector<std::string> expand_args(const program& subject, std::uint16_t port);

run_result measure_ping_pong(const program& subject, const settings& options);
run_result measure_bulk(const program& subject, const settings& options);
run_result measure_receive(const program& subject, const settings& options);

// Each ping-pong, bulk and receive line is this long, line break included.
inline constexpr int line_length = 20;

// The servers' answers carry this byte and the harness's lines never do, so
// counting it on a program's output counts the datagrams it printed, whatever
// the program puts around them.
inline constexpr char answer_mark = '!';

}  // namespace bench
