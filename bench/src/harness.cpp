// bench-harness: runs the client, the floor and the peers through every
// measurement, interleaved within each repetition, and prints the table.
//
//   bench-harness --client PATH [--floor PATH] [--peer NAME:PATH]...
//                 [--quick] [--reps N] [--only ping-pong|bulk|receive]
//                 [--wrap-client 'CMD ARGS'] [--ratio NAME]

#include "measurements.hpp"
#include "perf_counter.hpp"
#include "report.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

namespace {

struct options {
    std::vector<program> programs;
    settings measure;
    int repetitions = 7;
    std::string only;
    std::string ratio;
    std::string uncounted;  // why no system calls are counted; empty when they are
};

// How each known peer is asked to talk UDP to 127.0.0.1:{port}.
std::vector<std::string> peer_args(const std::string& name, const std::string& path)
{
    if (name == "socat")
        return {path, "-", "UDP:127.0.0.1:{port}"};
    return {path, "-u", "127.0.0.1", "{port}"};  // nc and ncat alike
}

std::vector<std::string> split_words(const std::string& text)
{
    std::istringstream words(text);
    std::vector<std::string> result;
    for (std::string word; words >> word;)
        result.push_back(word);
    return result;
}

[[noreturn]] void fail_usage(const char* why)
{
    std::fprintf(stderr,
                 "bench-harness: %s\nusage: bench-harness --client PATH [--floor PATH] [--peer NAME:PATH]... "
                 "[--quick] [--reps N] [--only ping-pong|bulk|receive] [--wrap-client 'CMD ARGS'] "
                 "[--ratio NAME]\nratios: %s\n",
                 why, ratio_names(client_table).c_str());
    std::exit(2);
}

// A --peer NAME:PATH as the program that it runs.
program parse_peer(const std::string& argument)
{
    const std::size_t colon = argument.find(':');
    if (colon == std::string::npos)
        fail_usage("--peer takes NAME:PATH");
    const std::string name = argument.substr(0, colon);
    return {name, peer_args(name, argument.substr(colon + 1)), false};
}

// Why this run counts no system calls of the client; empty when it counts.
std::string why_client_uncounted(const std::vector<std::string>& wrapper)
{
    // A wrapped client (perf record, strace) would distort the count.
    if (!wrapper.empty())
        return "the client runs under --wrap-client, whose own calls would count too";
    return why_syscalls_uncounted();
}

options parse_options(int argc, char* argv[])
{
    options result;
    std::string client;
    std::string floor;
    std::vector<std::string> wrapper;
    std::vector<program> peers;
    bool quick = false;
    int repetitions = -1;  // not given
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--quick") {
            quick = true;
            result.measure.ping_pong_rounds = 2000;
            result.measure.bulk_lines = 200'000;
            result.measure.receive_datagrams = 50'000;
        } else if (option == "--client" && has_value) {
            client = argv[++i];
        } else if (option == "--floor" && has_value) {
            floor = argv[++i];
        } else if (option == "--peer" && has_value) {
            peers.push_back(parse_peer(argv[++i]));
        } else if (option == "--reps" && has_value) {
            repetitions = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (option == "--only" && has_value) {
            result.only = argv[++i];
        } else if (option == "--wrap-client" && has_value) {
            wrapper = split_words(argv[++i]);
        } else if (option == "--ratio" && has_value) {
            result.ratio = argv[++i];
        } else {
            fail_usage(("unknown option or missing value: " + option).c_str());
        }
    }
    if (client.empty())
        fail_usage("--client is required");
    // Five is the least that gives a median and a range worth the name.
    result.repetitions = repetitions >= 0 ? repetitions : quick ? 5 : 7;
    if (result.repetitions < 1)
        fail_usage("--reps must be at least 1");

    std::vector<std::string> client_args = wrapper;
    for (const char* arg : {client.c_str(), "127.0.0.1", "{port}"})
        client_args.emplace_back(arg);
    result.programs.push_back({client_name, client_args, false});
    if (!floor.empty())
        result.programs.push_back({floor_name, {floor, "127.0.0.1", "{port}"}, true});
    result.programs.insert(result.programs.end(), peers.begin(), peers.end());
    result.uncounted = why_client_uncounted(wrapper);
    result.measure.count_syscalls = result.uncounted.empty();
    return result;
}

using measurement = run_result (*)(const program&, const settings&);

struct measurement_entry {
    const char* name;    // as --only names it
    const char* prefix;  // of its figures in the table
    measurement run;
};

constexpr measurement_entry measurements[] = {
    {"ping-pong", "ping_pong.", measure_ping_pong},
    {"bulk", "bulk.", measure_bulk},
    {"receive", "receive.", measure_receive},
};

// Runs every chosen measurement for every program, repetition by
// repetition, so that the programs take turns under the same conditions. The
// order turns by one each repetition, so that none is always the first after
// a heavy measurement.
samples run_all(const options& chosen)
{
    samples results;
    std::vector<program> order = chosen.programs;
    for (int repetition = 1; repetition <= chosen.repetitions; ++repetition) {
        for (const measurement_entry& entry : measurements) {
            if (!chosen.only.empty() && chosen.only != entry.name)
                continue;
            for (const program& subject : order) {
                if (subject.floor_only && std::strcmp(entry.name, "bulk") != 0)
                    continue;
                std::fprintf(stderr, "repetition %d/%d: %s, %s\n", repetition, chosen.repetitions, entry.name,
                             subject.name.c_str());
                const run_result outcome = entry.run(subject, chosen.measure);
                if (!outcome.note.empty())
                    std::fprintf(stderr, "  %s %s: %s\n", subject.name.c_str(), entry.name,
                                 outcome.note.c_str());
                for (const auto& [figure, value] : outcome.figures)
                    results[entry.prefix + figure][subject.name].push_back(value);
            }
        }
        std::rotate(order.begin(), order.begin() + 1, order.end());
    }
    return results;
}

}  // namespace
}  // namespace bench

int main(int argc, char* argv[])
{
    using namespace bench;
    // A program that ends early closes its input; the write then fails
    // instead of ending the harness.
    signal(SIGPIPE, SIG_IGN);
    const options chosen = parse_options(argc, argv);
    // Said before the run, so that one who waits for the table knows at once.
    if (!chosen.uncounted.empty()) {
        std::printf("Note: System calls per round trip not counted: %s\n\n", chosen.uncounted.c_str());
        std::fflush(stdout);
    }
    const samples results = run_all(chosen);

    std::vector<std::string> names;
    names.reserve(chosen.programs.size());
    for (const program& subject : chosen.programs)
        names.push_back(subject.name);
    print_table(results, names, client_table, stdout);

    if (!chosen.ratio.empty()) {
        const auto ratio = named_ratio(results, client_table, chosen.ratio);
        if (!ratio) {
            std::fprintf(stderr, "bench-harness: no ratio '%s' in this run (known: %s)\n",
                         chosen.ratio.c_str(), ratio_names(client_table).c_str());
            return 1;
        }
        std::printf("%.3f\n", *ratio);
    }
    return 0;
}
