// The Markdown table of medians, ranges and the client's ratios.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// figure ("ping_pong.p99_us") -> program name -> one value per repetition
using samples = std::map<std::string, std::map<std::string, std::vector<double>>>;

inline constexpr const char* client_name = "udp-client";
inline constexpr const char* floor_name = "floor";

// Prints one row per figure: each program's median and min-max, the client's
// ratio to its reference (the best peer, nc or the floor) and the target.
void print_table(const samples& results, const std::vector<std::string>& programs, std::FILE* out);

// The named ratio (one of ratio_names()) as the table gives it; nothing when
// a side is missing.
std::optional<double> named_ratio(const samples& results, const std::string& name);

// The names that named_ratio knows, as the table's rows give them, for the
// usage text: "ping-pong, p99, ...".
[[nodiscard]] std::string ratio_names();

}  // namespace bench
