// bench-echo-harness: runs udp-echo-server, the floor and the peers through
// every scenario, each server alone in a network namespace of its own and
// the driver in there with it, interleaved within each repetition, and
// prints the table.
//
//   bench-echo-harness --server-binary PATH --floor PATH [--peer NAME:PATH]...
//                      [--asyncio-echo SCRIPT] [--scratch DIR] [--log PATH]
//                      [--netns-prefix PREFIX] [--quick] [--reps N]
//
// Peers: ncat, socat (one-peer and forking), python3 (with --asyncio-echo)
// and xinetd (its configuration goes to --scratch). Needs root, for the
// namespaces.

#include "echo_driver.hpp"
#include "echo_servers.hpp"
#include "perf_counter.hpp"
#include "report.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr const char* server_name = "udp-echo-server";
constexpr std::size_t small_datagram = 32;
constexpr std::size_t large_datagram = 65'000;
// Datagrams in flight among many clients: enough to keep a server busy,
// few enough that one socket's receive buffer holds them all.
constexpr std::size_t crowd_window = 64;
// Descriptors that the driver needs beside one per client.
constexpr rlim_t spare_descriptors = 64;

struct echo_settings {
    clock_type::duration window = 500ms;
    clock_type::duration warm_up = 100ms;
    bool count_syscalls = false;
};

struct options {
    std::vector<echo_program> servers;
    echo_settings measure;
    int repetitions = 7;
    std::string netns_prefix;
    std::string log_path;
    std::vector<std::string> notes;  // said before the table
};

// A server's notes, each said once however many repetitions repeat it.
using notes_by_server = std::map<std::string, std::set<std::string>>;

[[noreturn]] void fail_usage(const std::string& why)
{
    std::fprintf(stderr,
                 "bench-echo-harness: %s\nusage: bench-echo-harness --server-binary PATH --floor PATH "
                 "[--peer NAME:PATH]... [--asyncio-echo SCRIPT] [--scratch DIR] [--log PATH] "
                 "[--netns-prefix PREFIX] [--quick] [--reps N]\n",
                 why.c_str());
    std::exit(2);
}

// Writes xinetd's configuration for its internal UDP echo on the service
// port into folder; returns the file's path, or an empty string.
std::string write_xinetd_config(const std::string& folder)
{
    const std::string path = folder + "/xinetd.conf";
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return {};
    // UNLISTED: the service port is not echo's own. The limits of
    // connections per second and instances would count datagrams.
    std::fprintf(file,
                 "defaults\n{\n}\nservice echo\n{\n"
                 "\ttype = INTERNAL UNLISTED\n\tid = echo-dgram\n\tsocket_type = dgram\n\tprotocol = udp\n"
                 "\tuser = root\n\twait = yes\n\tbind = 127.0.0.1\n\tport = %u\n"
                 "\tinstances = UNLIMITED\n\tper_source = UNLIMITED\n\tcps = 1000000 1\n}\n",
                 static_cast<unsigned>(service_port));
    return std::fclose(file) == 0 ? path : std::string();
}

struct peer_files {
    std::string asyncio_script;
    std::string scratch;
};

// How each known peer is asked to serve UDP echo on the service port; socat
// gives two servers, one peer and forking. Adds a note for a peer that
// cannot be run.
void add_peer(options& result, const std::string& name, const std::string& path, const peer_files& files)
{
    if (name == "ncat") {
        result.servers.push_back(
            {name, {path, "-u", "-l", "-k", "--exec", "/bin/cat", "127.0.0.1", "{port}"}});
    } else if (name == "socat") {
        result.servers.push_back({name, {path, "UDP4-LISTEN:{port},reuseaddr", "PIPE"}, true});
        result.servers.push_back({"socat-fork", {path, "UDP4-LISTEN:{port},fork,reuseaddr", "PIPE"}});
    } else if (name == "python3") {
        if (files.asyncio_script.empty())
            result.notes.push_back("python3 skipped: no --asyncio-echo SCRIPT given");
        else
            result.servers.push_back({name, {path, files.asyncio_script, "127.0.0.1", "{port}"}});
    } else if (name == "xinetd") {
        const std::string config = files.scratch.empty() ? std::string() : write_xinetd_config(files.scratch);
        if (config.empty())
            result.notes.push_back("xinetd skipped: no --scratch folder to write its configuration in");
        else
            result.servers.push_back(
                {name,
                 {path, "-dontfork", "-f", config, "-filelog", files.scratch + "/xinetd.log", "-pidfile",
                  files.scratch + "/xinetd.pid"}});
    } else {
        fail_usage("unknown peer " + name + " (known: ncat, socat, python3, xinetd)");
    }
}

// --peer NAME:PATH as its two parts.
std::pair<std::string, std::string> parse_peer(const std::string& argument)
{
    const std::size_t colon = argument.find(':');
    if (colon == std::string::npos)
        fail_usage("--peer takes NAME:PATH");
    return {argument.substr(0, colon), argument.substr(colon + 1)};
}

options parse_options(int argc, char* argv[])
{
    options result;
    std::string server;
    std::string floor;
    std::string repetitions_given;
    std::vector<std::pair<std::string, std::string>> peers;
    peer_files files;
    const std::map<std::string, std::string*> values{
        {"--server-binary", &server},
        {"--floor", &floor},
        {"--asyncio-echo", &files.asyncio_script},
        {"--scratch", &files.scratch},
        {"--log", &result.log_path},
        {"--netns-prefix", &result.netns_prefix},
        {"--reps", &repetitions_given},
    };
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        const auto value = values.find(option);
        if (option == "--quick")
            quick = true;
        else if (option == "--peer" && has_value)
            peers.push_back(parse_peer(argv[++i]));
        else if (value != values.end() && has_value)
            *value->second = argv[++i];
        else
            fail_usage("unknown option or missing value: " + option);
    }
    const int repetitions = repetitions_given.empty()
                                ? -1
                                : static_cast<int>(std::strtol(repetitions_given.c_str(), nullptr, 10));
    if (server.empty() || floor.empty())
        fail_usage("--server-binary and --floor are required");
    // Three give a median and a range within the two minutes of a quick run.
    result.repetitions = repetitions >= 0 ? repetitions : quick ? 3 : 7;
    if (result.repetitions < 1)
        fail_usage("--reps must be at least 1");
    if (quick) {
        result.measure.window = 200ms;
        result.measure.warm_up = 50ms;
    }
    if (result.netns_prefix.empty())
        result.netns_prefix = "udp-bench-" + std::to_string(getpid());

    result.servers.push_back({server_name, {server, "127.0.0.1", "{port}"}});
    result.servers.push_back({floor_name, {floor, "127.0.0.1", "{port}"}});
    for (const auto& [name, path] : peers)
        add_peer(result, name, path, files);

    const std::string uncounted = why_syscalls_uncounted();
    result.measure.count_syscalls = uncounted.empty();
    if (!uncounted.empty())
        result.notes.push_back("System calls per answer not counted: " + uncounted);
    return result;
}

// Raises the soft limit of open descriptors to the hard one, which the
// servers inherit; returns a note when even that is too few for clients.
std::string raise_descriptor_limit(std::size_t clients)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "cannot read RLIMIT_NOFILE";
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "cannot raise RLIMIT_NOFILE to " + std::to_string(limit.rlim_max);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < clients + spare_descriptors)
        return "RLIMIT_NOFILE is " + std::to_string(limit.rlim_max) + ", too few for " +
               std::to_string(clients) + " clients; the rows with that many stay blank";
    return {};
}

// What one server's run of a scenario works with.
struct run_context {
    child& process;
    client_set& clients;
    const echo_settings& measure;
    std::map<std::string, double>& figures;
    std::set<std::string>& notes;
};

// The server's CPU time and system calls at one instant.
struct server_reading {
    std::optional<std::uint64_t> cpu_ns;
    std::optional<std::uint64_t> calls;
};

server_reading read_server(const child& process)
{
    return {server_cpu_ns(process), process.counter.read_count()};
}

// Records key's figures for a measured window: answers per second, the share
// answered and, per answer, the server's CPU time and system calls. A window
// with no whole answer is noted; when answers came cut (the peer's buffer
// was smaller than the datagram of length bytes), it has no figures, since
// that is the peer's limit rather than a rate.
void record_window(run_context& run, const std::string& key, const exchange_figures& got, std::size_t length,
                   const server_reading& before, const server_reading& after)
{
    if (got.answered == 0) {
        std::string why = key + ": no whole answer within " + std::to_string(answer_deadline.count()) + " ms";
        if (got.largest_partial > 0)
            why += " (" + std::to_string(got.largest_partial) + " of " + std::to_string(length - 1) +
                   " bytes came back)";
        run.notes.insert(why);
        if (got.largest_partial > 0 || got.lost == 0)
            return;
    }
    const auto answered = static_cast<double>(got.answered);
    run.figures[key + ".per_s"] = answered / got.seconds;
    run.figures[key + ".answered_pct"] = 100 * answered / static_cast<double>(got.answered + got.lost);
    if (got.answered == 0)
        return;
    if (before.cpu_ns && after.cpu_ns)
        run.figures[key + ".cpu_us"] = static_cast<double>(*after.cpu_ns - *before.cpu_ns) / 1000 / answered;
    if (run.process.counting && before.calls && after.calls)
        run.figures[key + ".syscalls"] = static_cast<double>(*after.calls - *before.calls) / answered;
}

// Exchanges datagrams of length bytes among count clients from first,
// window in flight, over the warm-up and then the measured window.
void measure_exchange(run_context& run, const std::string& key, std::size_t first, std::size_t count,
                      std::size_t window, std::size_t length)
{
    const std::vector<char> payload = make_payload(length);
    exchanger exchanges(run.clients, first, count, window, payload);
    exchanges.run_for(run.measure.warm_up);
    const server_reading before = read_server(run.process);
    const exchange_figures got = exchanges.run_for(run.measure.window);
    record_window(run, key, got, length, before, read_server(run.process));
}

// Newcomers at a full table, then the server's memory there.
void measure_full_table(run_context& run)
{
    const std::vector<char> payload = make_payload(small_datagram);
    newcomer_stream newcomers;
    newcomers.run_for(run.measure.warm_up, payload);
    const server_reading before = read_server(run.process);
    const exchange_figures got = newcomers.run_for(run.measure.window, payload);
    record_window(run, "newcomers", got, small_datagram, before, read_server(run.process));
    if (const long peak = read_vm_hwm_kib(run.process.pid); peak > 0)
        run.figures["full.vm_hwm_kib"] = static_cast<double>(peak);
    const tree_memory memory = read_tree_memory(run.process.pid);
    if (memory.processes > 0) {
        run.figures["full.pss_kib"] = static_cast<double>(memory.pss_kib);
        run.figures["full.processes"] = static_cast<double>(memory.processes);
    }
}

// A server's run: its clients established first, then the measurements in
// order. The one active client beside silent ones is the one established
// last, which a table too small for them all keeps.
struct scenario {
    const char* name;
    std::size_t clients;
    bool beside_silent;  // one active client beside the others, silent
    bool all_active;     // every client active, crowd_window in flight
    bool full_table;     // newcomers and memory at the full table
};

constexpr scenario scenarios[] = {
    {"1 client", 1, false, false, false},
    {"64 clients", 64, true, true, false},
    {"1,024 clients", 1024, false, true, false},
    {"4,096 clients", 4096, true, true, true},
};

void run_measurements(run_context& run, const scenario& plan)
{
    const std::string count = std::to_string(plan.clients);
    if (plan.clients == 1) {
        measure_exchange(run, "one", 0, 1, 1, small_datagram);
        measure_exchange(run, "large", 0, 1, 1, large_datagram);
    }
    if (plan.beside_silent)
        measure_exchange(run, "beside" + std::to_string(plan.clients - 1), plan.clients - 1, 1, 1,
                         small_datagram);
    if (plan.all_active)
        measure_exchange(run, "k" + count, 0, plan.clients, crowd_window, small_datagram);
    if (plan.full_table)
        measure_full_table(run);
}

// Runs the scenario for one server in its namespace; returns its figures.
std::map<std::string, double> run_scenario(const options& chosen, const echo_program& server,
                                           const scenario& plan, int log, std::set<std::string>& notes)
{
    std::map<std::string, double> figures;
    const namespace_visit inside(chosen.netns_prefix + "-" + server.name);
    if (!inside.entered()) {
        notes.insert("cannot enter its network namespace");
        return figures;
    }
    child process;
    const std::string failed = start_server(process, server, log, chosen.measure.count_syscalls);
    if (!failed.empty()) {
        notes.insert(failed);
        stop_child(process, SIGKILL);
        return figures;
    }
    {
        client_set clients;
        std::string trouble;
        if (!clients.open(plan.clients))
            trouble = "cannot open " + std::to_string(plan.clients) + " client sockets";
        else
            trouble = clients.establish(make_payload(small_datagram));
        if (trouble.empty()) {
            run_context run{process, clients, chosen.measure, figures, notes};
            run_measurements(run, plan);
        } else {
            notes.insert(std::string(plan.name) + ": " + trouble);
        }
    }
    const child_usage usage = stop_child(process, SIGKILL);
    if (usage.exit_status >= 0)
        notes.insert(std::string(plan.name) + ": it ended by itself with status " +
                     std::to_string(usage.exit_status) + " (see the log)");
    return figures;
}

// The cost of one active client beside silent ones over that of one client
// alone, both from this repetition's runs of the server.
void add_relative_costs(samples& results, const std::string& server, std::map<std::string, double>& figures)
{
    const auto& alone = results["one.cpu_us"][server];
    if (alone.empty() || alone.back() <= 0)
        return;
    for (const char* key : {"beside63", "beside4095"}) {
        const auto cost = figures.find(std::string(key) + ".cpu_us");
        if (cost != figures.end())
            figures[std::string(key) + ".relative"] = cost->second / alone.back();
    }
}

// Runs every scenario for every server, repetition by repetition, so that
// the servers take turns under the same conditions; the order turns by one
// each repetition.
samples run_all(const options& chosen, int log, notes_by_server& notes)
{
    samples results;
    std::vector<echo_program> order = chosen.servers;
    for (int repetition = 1; repetition <= chosen.repetitions; ++repetition) {
        for (const scenario& plan : scenarios) {
            for (const echo_program& server : order) {
                if (server.one_client && plan.clients > 1) {
                    notes[server.name].insert("serves its first client alone, so it takes part in the "
                                              "one-client rows only");
                    continue;
                }
                std::fprintf(stderr, "repetition %d/%d: %s, %s\n", repetition, chosen.repetitions, plan.name,
                             server.name.c_str());
                std::map<std::string, double> figures =
                    run_scenario(chosen, server, plan, log, notes[server.name]);
                add_relative_costs(results, server.name, figures);
                for (const auto& [figure, value] : figures)
                    results[figure][server.name].push_back(value);
            }
        }
        std::rotate(order.begin(), order.begin() + 1, order.end());
    }
    return results;
}

constexpr row server_rows[] = {
    {"", "32-byte ping-pong (K = 1), round trips/s", "one.per_s", 0, reference::floor_program, "", 0, false,
     ""},
    {"cpu-32", "32-byte ping-pong, server CPU per round trip, µs", "one.cpu_us", 2, reference::floor_program,
     "≤ 1.15× floor", 1.15, true, ""},
    {"syscalls", "System calls per answer", "one.syscalls", 2, reference::floor_program, "", 0, true, ""},
    {"", "65,000-byte ping-pong, round trips/s", "large.per_s", 0, reference::floor_program, "", 0, false,
     ""},
    {"cpu-65000", "65,000-byte ping-pong, server CPU per round trip, µs", "large.cpu_us", 2,
     reference::floor_program, "≤ 1.25× floor", 1.25, true, ""},
    {"", "K = 64, round trips/s", "k64.per_s", 0, reference::floor_program, "", 0, false, ""},
    {"", "K = 64, server CPU per round trip, µs", "k64.cpu_us", 2, reference::floor_program, "", 0, true, ""},
    {"", "K = 64, answered, %", "k64.answered_pct", 1, reference::bound, "", 0, false, ""},
    {"", "K = 1,024, round trips/s", "k1024.per_s", 0, reference::floor_program, "", 0, false, ""},
    {"", "K = 1,024, server CPU per round trip, µs", "k1024.cpu_us", 2, reference::floor_program, "", 0, true,
     ""},
    {"", "K = 1,024, answered, %", "k1024.answered_pct", 1, reference::bound, "", 0, false, ""},
    {"", "K = 4,096, round trips/s", "k4096.per_s", 0, reference::floor_program, "", 0, false, ""},
    {"", "K = 4,096, server CPU per round trip, µs", "k4096.cpu_us", 2, reference::floor_program, "", 0, true,
     ""},
    {"", "K = 4,096, answered, %", "k4096.answered_pct", 1, reference::bound, "", 0, false, ""},
    {"", "1 active beside 63 silent, CPU per round trip, µs", "beside63.cpu_us", 2, reference::floor_program,
     "", 0, true, ""},
    {"", "… relative to 1 client alone", "beside63.relative", 2, reference::bound, "", 0, true, ""},
    {"", "1 active beside 4,095 silent, CPU per round trip, µs", "beside4095.cpu_us", 2,
     reference::floor_program, "", 0, true, ""},
    {"silent-4095", "… relative to 1 client alone", "beside4095.relative", 2, reference::bound, "≤ 1.15",
     1.15, true, ""},
    {"", "… answered, %", "beside4095.answered_pct", 1, reference::bound, "", 0, false, ""},
    {"", "Newcomers/s at a full table of 4,096", "newcomers.per_s", 0, reference::floor_program, "", 0, false,
     ""},
    {"newcomer", "Server CPU per newcomer at a full table, µs", "newcomers.cpu_us", 2,
     reference::floor_program, "≤ 1.25× floor's 32-byte round trip", 1.25, true, "one.cpu_us"},
    {"", "System calls per newcomer", "newcomers.syscalls", 2, reference::floor_program, "", 0, true,
     "one.syscalls"},
    {"", "Newcomers answered, %", "newcomers.answered_pct", 1, reference::bound, "", 0, false, ""},
    {"rss", "Peak RSS (VmHWM) at a full table, KiB", "full.vm_hwm_kib", 0, reference::bound, "< 8 MiB", 8191,
     true, ""},
    {"", "All its processes at a full table (PSS), KiB", "full.pss_kib", 0, reference::none, "", 0, true, ""},
    {"", "Processes at a full table", "full.processes", 0, reference::none, "", 0, true, ""},
};

const table_layout server_table{server_name, "Server ratio", server_rows};

// Creates a namespace for each server; on failure removes those made and
// returns what failed.
std::string add_namespaces(const options& chosen)
{
    for (std::size_t i = 0; i < chosen.servers.size(); ++i) {
        std::string failed = add_namespace(chosen.netns_prefix + "-" + chosen.servers[i].name);
        if (!failed.empty()) {
            for (std::size_t made = 0; made < i; ++made)
                delete_namespace(chosen.netns_prefix + "-" + chosen.servers[made].name);
            return failed;
        }
    }
    return {};
}

void delete_namespaces(const options& chosen)
{
    for (const echo_program& server : chosen.servers)
        delete_namespace(chosen.netns_prefix + "-" + server.name);
}

}  // namespace
}  // namespace bench

int main(int argc, char* argv[])
{
    using namespace bench;
    std::signal(SIGPIPE, SIG_IGN);
    options chosen = parse_options(argc, argv);
    if (std::string limited = raise_descriptor_limit(scenarios[std::size(scenarios) - 1].clients);
        !limited.empty())
        chosen.notes.push_back(limited);
    const int log = chosen.log_path.empty()
                        ? -1
                        : open(chosen.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (const std::string failed = add_namespaces(chosen); !failed.empty()) {
        std::fprintf(stderr, "bench-echo-harness: %s (the namespaces need root)\n", failed.c_str());
        return 1;
    }
    // Said before the run, so that one who waits for the table knows at once.
    for (const std::string& note : chosen.notes)
        std::printf("Note: %s\n", note.c_str());
    if (!chosen.notes.empty())
        std::printf("\n");
    std::fflush(stdout);

    notes_by_server notes;
    const samples results = run_all(chosen, log, notes);
    delete_namespaces(chosen);

    std::vector<std::string> names;
    names.reserve(chosen.servers.size());
    for (const echo_program& server : chosen.servers)
        names.push_back(server.name);
    print_table(results, names, server_table, stdout);
    for (const auto& [server, said] : notes)
        for (const std::string& note : said)
            std::printf("- %s: %s\n", server.c_str(), note.c_str());
    return 0;
}
