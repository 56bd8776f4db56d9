// The Markdown tables of medians, ranges and the subject's ratios: the
// client's beside its peers, the echo server's beside its own.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// figure ("ping_pong.p99_us") -> program name -> one value per repetition
using samples = std::map<std::string, std::map<std::string, std::vector<double>>>;

inline constexpr const char* client_name = "udp-client";
inline constexpr const char* floor_name = "floor";

// What the subject's median is divided by.
enum class reference {
    none,            // shown for information
    best_peer_high,  // more is better: subject / the highest peer median
    best_peer_low,   // less is better: subject / the lowest peer median
    netcat,          // subject / nc
    floor_program,   // subject / the floor
    bound,           // the subject's own figure against a bound
};

struct row {
    std::string_view ratio_name;  // for --ratio; empty when none
    std::string_view label;
    std::string_view figure;
    int decimals;
    reference against;
    std::string_view target;  // as printed
    double limit;             // what the ratio (or the bound figure) must reach
    bool at_most;             // the limit is an upper bound
    // The reference's figure, when it is not the row's own (a newcomer's
    // cost against the floor's round trip); empty for the row's own.
    std::string_view base_figure;
};

struct table_layout {
    std::string_view subject;        // the program whose ratios the table gives
    std::string_view ratio_heading;  // "Client ratio"
    std::span<const row> rows;
};

// The client's table (bench-harness).
extern const table_layout client_table;

// Prints one row per figure: each program's median and min-max, the
// subject's ratio to its reference and the target.
void print_table(const samples& results, const std::vector<std::string>& programs, const table_layout& table,
                 std::FILE* out);

// The named ratio (one of ratio_names()) as the table gives it; nothing when
// a side is missing.
std::optional<double> named_ratio(const samples& results, const table_layout& table, const std::string& name);

// The names that named_ratio knows, as the table's rows give them, for the
// usage text: "ping-pong, p99, ...".
[[nodiscard]] std::string ratio_names(const table_layout& table);

}  // namespace bench
