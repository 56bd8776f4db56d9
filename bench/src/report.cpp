/*
 * Turns the repeated figures of all programs into a Markdown table that compares one subject with
 * its references. A table_layout supplies the rows, and each row says which figure it shows, what
 * it is held against and which limit decides. print_table writes the heading and hands each row to
 * print_row, which gets its verdict from ratio_of. named_ratio takes the same path for a single
 * row, so both rest on the same medians. Missing data travels as an empty optional and ends up as
 * a dash.
 */
#include "report.hpp"

#include "stats.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace bench {
namespace {

// An empty first field keeps a row out of named_ratio and ratio_names. An empty target shows the
// ratio without a verdict, and the limit beside it is then unused. The target's text and its
// numeric limit are separate, so change them together.
constexpr row client_rows[] = {
    {"ping-pong", "Ping-pong round trips/s", "ping_pong.round_trips_per_s", 0, reference::best_peer_high,
     "≥ 1.00× best peer", 1.0, false, ""},
    {"", "Ping-pong p50 round trip, µs", "ping_pong.p50_us", 1, reference::best_peer_low, "", 0, true, ""},
    {"p99", "Ping-pong p99 round trip, µs", "ping_pong.p99_us", 1, reference::best_peer_low,
     "≤ 1.00× best peer", 1.0, true, ""},
    {"syscalls", "System calls per round trip", "ping_pong.syscalls_per_round_trip", 2, reference::bound,
     "≤ 6", 6.0, true, ""},
    {"bulk", "Bulk lines/s", "bulk.lines_per_s", 0, reference::floor_program, "≥ 0.85× floor", 0.85, false,
     ""},
    {"", "Bulk datagrams/s", "bulk.datagrams_per_s", 0, reference::floor_program, "", 0, false, ""},
    {"", "Bulk lines lost", "bulk.lines_lost", 0, reference::bound, "0", 0.0, true, ""},
    {"receive", "Receive datagrams/s", "receive.datagrams_per_s", 0, reference::best_peer_high,
     "≥ 1.00× best peer", 1.0, false, ""},
    {"rss", "Peak RSS (ru_maxrss), KiB", "ping_pong.max_rss_kib", 0, reference::netcat, "≤ 0.90× nc", 0.9,
     true, ""},
    {"", "Peak RSS (VmHWM), KiB", "ping_pong.vm_hwm_kib", 0, reference::netcat, "", 0, true, ""},
};

bool is_peer(const table_layout& table, const std::string& name)
{
    return name != table.subject && name != floor_name;
}

// A figure nobody reported, a program without it and an empty list all give nothing, so summarize
// gets at least one value.
std::optional<summary> summary_of(const samples& results, std::string_view figure, const std::string& name)
{
    const auto by_figure = results.find(std::string(figure));
    if (by_figure == results.end())
        return std::nullopt;
    const auto values = by_figure->second.find(name);
    if (values == by_figure->second.end() || values->second.empty())
        return std::nullopt;
    return summarize(values->second);
}

// The median that the subject's median is divided by; nothing if none.
std::optional<double> reference_median(const samples& results, const table_layout& table, const row& line)
{
    const auto by_figure =
        results.find(std::string(line.base_figure.empty() ? line.figure : line.base_figure));
    if (by_figure == results.end())
        return std::nullopt;
    std::optional<double> chosen;
    // This goes through every program with results, not just those given a column, so a peer left
    // out of the table can still set the reference.
    for (const auto& [name, values] : by_figure->second) {
        if (values.empty())
            continue;
        const double median = summarize(values).median;
        switch (line.against) {
        case reference::best_peer_high:
            if (is_peer(table, name) && (!chosen || median > *chosen))
                chosen = median;
            break;
        // The best peer is chosen per row: with peer medians of 40 and 50 µs the base is 40, and a
        // subject at 38 gets 0.95.
        case reference::best_peer_low:
            if (is_peer(table, name) && (!chosen || median < *chosen))
                chosen = median;
            break;
        case reference::netcat:
            if (name == "nc")
                chosen = median;
            break;
        case reference::floor_program:
            if (name == floor_name)
                chosen = median;
            break;
        case reference::bound:
        case reference::none:
            break;
        }
    }
    return chosen;
}

// The row's ratio, or for a bound the subject's own figure (its worst
// repetition for lines lost, which must be 0 every time).
std::optional<double> ratio_of(const samples& results, const table_layout& table, const row& line)
{
    const auto subject = summary_of(results, line.figure, std::string(table.subject));
    if (!subject)
        return std::nullopt;
    // Losses of 0, 0 and 3 lines have a median of 0, which would hide the bad run; the maximum
    // shows 3.
    if (line.against == reference::bound)
        return line.figure == "bulk.lines_lost" ? subject->max : subject->median;
    const auto base = reference_median(results, table, line);
    // A base of zero gives no ratio, as dividing by it would yield infinity or NaN.
    if (!base || *base == 0)
        return std::nullopt;
    return subject->median / *base;
}

std::string format_number(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// One row: each program's median and range, then the subject's ratio, the
// target and whether it is met, judged on the figures as shown.
void print_row(const samples& results, const std::vector<std::string>& programs, const table_layout& table,
               const row& line, std::FILE* out)
{
    std::fprintf(out, "| %.*s |", static_cast<int>(line.label.size()), line.label.data());
    for (const std::string& name : programs) {
        const auto figures = summary_of(results, line.figure, name);
        if (!figures) {
            std::fprintf(out, " – |");
            continue;
        }
        std::fprintf(out, " %s (%s–%s) |", format_number(figures->median, line.decimals).c_str(),
                     format_number(figures->min, line.decimals).c_str(),
                     format_number(figures->max, line.decimals).c_str());
    }
    const auto ratio = ratio_of(results, table, line);
    const bool bound = line.against == reference::bound;
    // A bound keeps its row's decimals because it is a figure in its own unit; ratios get two.
    const std::string shown = ratio ? format_number(*ratio, bound ? line.decimals : 2) : "–";
    std::string met;
    // Without a ratio, shown holds a dash, on which std::stod would throw. Rounding works in both
    // directions: 0.996 is shown as 1.00 and meets "≥ 1.00×", while 6.006 becomes 6.01 and misses
    // "≤ 6".
    if (ratio && !line.target.empty()) {
        const double value = std::stod(shown);  // so that a 6.00 never misses "≤ 6"
        met = (line.at_most ? value <= line.limit : value >= line.limit) ? "yes" : "**no**";
    }
    std::fprintf(out, " %s%s | %.*s | %s |\n", shown.c_str(), ratio && bound ? " (own)" : "",
                 static_cast<int>(line.target.size()), line.target.data(), met.c_str());
}

}  // namespace

const table_layout client_table{client_name, "Client ratio", client_rows};

void print_table(const samples& results, const std::vector<std::string>& programs, const table_layout& table,
                 std::FILE* out)
{
    std::fprintf(out, "| Measurement |");
    for (const std::string& name : programs)
        std::fprintf(out, " %s |", name.c_str());
    std::fprintf(out, " %.*s | Target | Met |\n|---|", static_cast<int>(table.ratio_heading.size()),
                 table.ratio_heading.data());
    // Markdown needs as many cells here as in the heading: one for the label, one per program,
    // then ratio, target and verdict.
    for (std::size_t i = 0; i < programs.size(); ++i)
        std::fprintf(out, "---:|");
    std::fprintf(out, "---:|---|---|\n");
    for (const row& line : table.rows)
        print_row(results, programs, table, line, out);
}

// Returns the unrounded value, so 0.996 stays 0.996 although the table shows 1.00. For a bound row
// it is the subject's own figure. An unknown name and a row without data both give nothing.
std::optional<double> named_ratio(const samples& results, const table_layout& table, const std::string& name)
{
    for (const row& line : table.rows)
        if (!line.ratio_name.empty() && line.ratio_name == name)
            return ratio_of(results, table, line);
    return std::nullopt;
}

// Lists the names that named_ratio accepts, in row order; client_table gives "ping-pong, p99,
// syscalls, bulk, receive, rss".
std::string ratio_names(const table_layout& table)
{
    std::string names;
    for (const row& line : table.rows) {
        if (line.ratio_name.empty())
            continue;
        if (!names.empty())
            names += ", ";
        names += line.ratio_name;
    }
    return names;
}

}  // namespace bench
