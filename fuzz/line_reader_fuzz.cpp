// libFuzzer target for the line reader, the code that turns input bytes into
// datagrams. The fuzzer's data is a script: chunks of input arrive in any
// sizes, pieces are taken at any moments, input ends at any point. After
// every step the reader must agree with a plain model of the cut: pieces of
// at most 1023 bytes, each ending at the first line break within them, the
// rest whole once input has ended; a piece's datagram ends at its first NUL.

#include "fuzz_check.hpp"
#include "limits.hpp"
#include "line_reader.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The stream cut is kept below this, so that one run stays quick.
constexpr std::size_t longest_stream = 1 << 20;

struct model {
    std::string pending;  // bytes given to the reader and not yet taken
    bool ended = false;
};

// The length of the model's next whole piece, or 0 while there is none.
std::size_t next_piece(const model& state)
{
    std::size_t length = 0;
    while (length < state.pending.size() && length < udp::longest_piece) {
        if (state.pending[length++] == '\n')
            return length;
    }
    if (length == udp::longest_piece || state.ended)
        return length;
    return 0;
}

void check(bool holds, const char* what)
{
    fuzz::check(holds, "line reader disagrees with the model", what);
}

void check_state(const udp::line_reader& reader, const model& state)
{
    check(reader.begin <= reader.end && reader.end <= reader.bytes.size(), "buffer bounds");
    const std::string_view buffered(reader.bytes.data() + reader.begin, reader.end - reader.begin);
    check(buffered == state.pending, "buffered bytes differ from the bytes not yet taken");
    check(udp::piece_ready(reader) == (next_piece(state) != 0), "whether a piece is ready");
    check(udp::input_exhausted(reader) == (state.ended && state.pending.empty()),
          "whether input is exhausted");
    // A reader with no whole piece must have room to read, or the loop would
    // wait for input that it cannot take.
    check(udp::piece_ready(reader) || state.ended ||
              reader.bytes.size() - buffered.size() >= udp::longest_piece,
          "room to read while no piece is whole");
}

void take(udp::line_reader& reader, model& state)
{
    const std::size_t length = next_piece(state);
    std::array<char, udp::message_capacity> text;
    text.fill('\x55');
    udp::take_piece(reader, text);
    check(std::memcmp(text.data(), state.pending.data(), length) == 0, "piece bytes");
    check(text[length] == '\0', "piece terminator");
    const std::size_t datagram = state.pending.find('\0');
    check(std::strlen(text.data()) == std::min(datagram, length), "datagram length, up to the first NUL");
    state.pending.erase(0, length);
}

// Gives bytes to the reader, as a read into its free space does, or from
// elsewhere; returns how many it took.
std::size_t give(udp::line_reader& reader, model& state, std::string_view bytes, bool in_place)
{
    const std::span<char> room = udp::free_space(reader);
    const std::size_t count = std::min(bytes.size(), room.size());
    if (count == 0)
        return 0;
    if (in_place) {
        std::memcpy(room.data(), bytes.data(), count);
        udp::append_input(reader, room.first(count));
    } else {
        const std::vector<char> elsewhere(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        udp::append_input(reader, elsewhere);
    }
    state.pending.append(bytes.substr(0, count));
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider script(data, size);
    static udp::line_reader reader{};  // 64 KiB, so off the stack
    udp::init_reader(reader, -1);
    model state;
    std::size_t given = 0;

    while (script.remaining_bytes() > 0 && !state.ended && given < longest_stream) {
        switch (script.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
        case 1: {  // a chunk of the script's own bytes
            const std::string chunk =
                script.ConsumeBytesAsString(script.ConsumeIntegralInRange<std::size_t>(1, 2048));
            given += give(reader, state, chunk, script.ConsumeBool());
            break;
        }
        case 2: {  // a run of one byte, so that short scripts reach long lines and a full buffer
            const std::size_t length = script.ConsumeIntegralInRange<std::size_t>(1, 70'000);
            const std::string run(length, script.ConsumeIntegral<char>());
            given += give(reader, state, run, script.ConsumeBool());
            break;
        }
        case 3:  // some pieces, as passes of the loop take them
            for (int count = script.ConsumeIntegralInRange<int>(1, 8); count > 0 && udp::piece_ready(reader);
                 --count)
                take(reader, state);
            break;
        default:
            udp::end_input(reader);
            state.ended = true;
            break;
        }
        check_state(reader, state);
    }

    // What is left goes out once input ends, and then nothing is left.
    udp::end_input(reader);
    state.ended = true;
    check_state(reader, state);
    for (std::size_t passes = 0; udp::piece_ready(reader); ++passes) {
        check(passes <= longest_stream + udp::input_capacity, "pieces without end");
        take(reader, state);
        check_state(reader, state);
    }
    check(udp::input_exhausted(reader), "input left over after the last piece");
    return 0;
}
