#include "line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace udp {
namespace {

void update_piece(line_reader& reader)
{
    reader.piece =
        find_piece(std::span(reader.bytes).subspan(reader.begin, reader.end - reader.begin), reader.at_end);
}

}  // namespace

std::size_t find_piece(std::span<const char> buffered, bool at_end)
{
    const std::size_t window = std::min(buffered.size(), longest_piece);
    if (const void* line_break = std::memchr(buffered.data(), '\n', window))
        return static_cast<std::size_t>(static_cast<const char*>(line_break) - buffered.data()) + 1;
    if (buffered.size() >= longest_piece)
        return longest_piece;
    return at_end ? buffered.size() : 0;
}

void init_reader(line_reader& reader, int fd)
{
    reader.fd = fd;
    reader.at_end = false;
    reader.begin = 0;
    reader.end = 0;
    reader.piece = 0;
}

std::span<char> free_space(line_reader& reader)
{
    if (reader.begin != 0) {
        std::memmove(reader.bytes.data(), reader.bytes.data() + reader.begin, reader.end - reader.begin);
        reader.end -= reader.begin;
        reader.begin = 0;
    }
    return std::span(reader.bytes).subspan(reader.end);
}

bool fill_reader(line_reader& reader)
{
    const std::span<char> room = free_space(reader);
    const ssize_t count = read(reader.fd, room.data(), room.size());
    if (count < 0)
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (count == 0)
        end_input(reader);
    else
        append_input(reader, room.first(static_cast<std::size_t>(count)));
    return true;
}

void append_input(line_reader& reader, std::span<const char> input)
{
    char* const tail = reader.bytes.data() + reader.end;
    if (input.data() != tail)
        std::memmove(tail, input.data(), input.size());
    reader.end += input.size();
    update_piece(reader);
}

void end_input(line_reader& reader)
{
    reader.at_end = true;
    update_piece(reader);
}

void take_piece(line_reader& reader, std::span<char, message_capacity> text)
{
    std::memcpy(text.data(), reader.bytes.data() + reader.begin, reader.piece);
    text[reader.piece] = '\0';
    reader.begin += reader.piece;
    if (reader.begin == reader.end) {
        reader.begin = 0;
        reader.end = 0;
    }
    update_piece(reader);
}

}  // namespace udp
