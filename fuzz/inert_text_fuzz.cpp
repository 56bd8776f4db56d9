// libFuzzer target for the inert form of received payloads, what a terminal
// is given in place of a datagram's bytes. The fuzzer's data is a payload of
// up to 1023 bytes, whether a line break follows it, and the size of the
// chunks that the form is written in. The form must hold nothing that a UTF-8
// terminal acts on, be the payload itself when that holds only text, come
// out the same in chunks of any size, and grow at most fourfold.

#include "fuzz_check.hpp"
#include "inert_text.hpp"
#include "limits.hpp"
#include "terminal_controls.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t widest_growth = 4;  // a raw C1 byte becomes "\x9b"

void check(bool holds, const char* what)
{
    fuzz::check(holds, "inert text", what);
}

// The whole form of payload, written through chunks of room bytes.
std::string escape_in_chunks(std::string_view payload, bool line_break_follows, std::size_t room)
{
    std::array<char, widest_growth * udp::message_capacity> out{};
    const std::span<char> chunk(out.data(), room);
    std::string shown;
    while (!payload.empty()) {
        const udp::escape_progress progress = udp::escape_controls(payload, line_break_follows, chunk);
        check(progress.taken > 0, "no progress with room for the longest escape");
        check(progress.taken <= payload.size(), "took more than the payload");
        check(progress.written <= room, "wrote past the room");
        check(progress.written >= progress.taken, "a unit shrank");
        shown.append(out.data(), progress.written);
        payload.remove_prefix(progress.taken);
    }
    return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider script(data, size);
    const bool line_break_follows = script.ConsumeBool();
    const std::size_t room = script.ConsumeIntegralInRange<std::size_t>(
        udp::longest_escape, widest_growth * udp::message_capacity);
    const std::string payload = script.ConsumeRemainingBytesAsString().substr(0, udp::longest_piece);

    const std::string whole =
        escape_in_chunks(payload, line_break_follows, widest_growth * udp::message_capacity);
    check(!test::first_control(whole, line_break_follows).has_value(), "a control is left for the terminal");
    check(whole.size() <= widest_growth * payload.size(), "grew more than fourfold");
    if (!test::first_control(payload, line_break_follows).has_value())
        check(whole == payload, "text did not pass unchanged");
    check(escape_in_chunks(payload, line_break_follows, room) == whole, "chunks change the form");
    return 0;
}
