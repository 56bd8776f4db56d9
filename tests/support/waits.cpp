#include "waits.hpp"

#include "child_process.hpp"

namespace test {
namespace {

std::string describe_duration(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace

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

}  // namespace test
