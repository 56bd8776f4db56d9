// Cuts the console input into the pieces that go out as datagrams: lines of
// at most 1023 bytes, each ending at its line break, the way fgets with a
// 1024-byte buffer would read them. Unlike the stream's own buffer, it tells
// whether a whole piece is already buffered, so that no line waits for more
// input to arrive before it is sent.
#pragma once

#include "limits.hpp"

#include <array>
#include <cstddef>
#include <span>

namespace udp {

struct line_reader {
    int fd;             // where input comes from
    bool at_end;        // a read has reported the end of input
    std::size_t begin;  // buffered bytes are [begin, end)
    std::size_t end;
    std::size_t piece;  // length of the next whole piece, 0 while none
    std::array<char, input_capacity> bytes;
};

// Returns the length of the first piece of buffered: up to and including the
// first line break within 1023 bytes, else 1023 bytes when that many are
// there, else everything once input has ended; 0 while no piece is whole.
[[nodiscard]] std::size_t find_piece(std::span<const char> buffered, bool at_end);

// Prepares reader to read from fd.
void init_reader(line_reader& reader, int fd);

// Reads once from the descriptor into the free space. Returns false on a read
// error (errno set); an interrupted or would-block read just adds nothing.
[[nodiscard]] bool fill_reader(line_reader& reader);

// Adds bytes as if a read had returned them; they must fit in free_space().
void append_input(line_reader& reader, std::span<const char> input);

// Records the end of input, which makes a buffered partial line whole.
void end_input(line_reader& reader);

// The room that a read may fill now, after moving buffered bytes to the front.
[[nodiscard]] std::span<char> free_space(line_reader& reader);

// Whether a whole piece is buffered.
[[nodiscard]] inline bool piece_ready(const line_reader& reader)
{
    return reader.piece != 0;
}

// Whether input has ended and every piece has been taken.
[[nodiscard]] inline bool input_exhausted(const line_reader& reader)
{
    return reader.at_end && reader.begin == reader.end;
}

// Copies the next whole piece into text with a terminator and drops it from
// the buffer. text must hold message_capacity bytes; piece_ready must hold.
void take_piece(line_reader& reader, std::span<char, message_capacity> text);

}  // namespace udp
