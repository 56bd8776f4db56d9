#include "waits.hpp"

#include "printable.hpp"
#include "proc_readings.hpp"

#include <poll.h>

#include <cmath>
#include <cstdlib>

namespace test {
namespace {

using clock = std::chrono::steady_clock;

std::string describe_duration(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace

double time_scale()
{
    const char* text = std::getenv("UDP_CLIENT_TEST_TIME_SCALE");
    const double scale = text != nullptr ? std::strtod(text, nullptr) : 1.0;
    return scale > 1.0 ? scale : 1.0;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds timeout)
{
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(static_cast<double>(timeout.count()) * time_scale()));
}

std::string describe_deadline(std::chrono::milliseconds timeout)
{
    const std::chrono::milliseconds used = scaled(timeout);
    if (used == timeout)
        return describe_duration(timeout);
    return describe_duration(used) + " (" + describe_duration(timeout) + " scaled by " +
           testing::PrintToString(time_scale()) + ")";
}

testing::AssertionResult receive_within(udp_peer& peer, std::chrono::milliseconds timeout,
                                        std::optional<datagram>& got)
{
    got = peer.receive(timeout);
    if (got)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got nothing within " << describe_deadline(timeout);
}

testing::AssertionResult ends_as(child_process& child, const exit_status& expected,
                                 std::chrono::milliseconds deadline)
{
    const std::optional<exit_status> status = child.wait_exit(deadline);
    // Qualified: wherever <iomanip> is seen, lookup through the argument's
    // namespace would pick std::quoted for a std::string.
    const std::string written =
        "; output " + test::quoted(child.output()) + ", error " + test::quoted(child.error());
    if (!status)
        return testing::AssertionFailure()
               << "still runs " << describe_deadline(deadline) << " later" << written;
    if (status->describe() != expected.describe())
        return testing::AssertionFailure()
               << "expected " << expected.describe() << ", got " << status->describe() << written;
    return testing::AssertionSuccess() << status->describe();
}

testing::AssertionResult exits_with(child_process& child, int code, std::chrono::milliseconds deadline)
{
    return ends_as(child, exit_status{true, code, 0}, deadline);
}

std::uint16_t wait_udp_port(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = clock::now() + scaled(timeout);
    for (;;) {
        if (const auto ports = udp_ports_of(pid); !ports.empty())
            return ports.front();
        if (clock::now() >= deadline)
            return 0;
        poll(nullptr, 0, 5);  // the socket shows in /proc with no event to wait on
    }
}

processor_reading read_processor(const child_process& child)
{
    return {child.cpu_time(), clock::now()};
}

testing::AssertionResult stays_idle(const child_process& child, const processor_reading& since, double share)
{
    const std::chrono::milliseconds now_used = child.cpu_time();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since.at);
    if (since.used.count() < 0 || now_used.count() < 0)
        return testing::AssertionFailure() << "no processor time in /proc for pid " << child.pid();
    const std::chrono::milliseconds used = now_used - since.used;
    const std::string figures = "pid " + std::to_string(child.pid()) + " used " +
                                std::to_string(used.count()) + " ms of processor time in " +
                                std::to_string(elapsed.count()) + " ms";
    if (static_cast<double>(used.count()) < share * static_cast<double>(elapsed.count()))
        return testing::AssertionSuccess() << figures;
    return testing::AssertionFailure() << figures << ", not below " << std::lround(share * 100) << " % of it";
}

testing::AssertionResult stays_idle(child_process& child, double share, std::chrono::milliseconds window)
{
    const processor_reading before = read_processor(child);
    (void)child.wait_output([](const std::string&) { return false; }, window);
    // A child with neither output nor error to read leaves the wait early.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(before.at + scaled(window) - clock::now());
    if (left.count() > 0)
        poll(nullptr, 0, static_cast<int>(left.count()));
    return stays_idle(child, before, share);
}

}  // namespace test
