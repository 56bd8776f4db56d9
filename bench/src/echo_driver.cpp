/*
 * Drives an echo server over loopback UDP and counts whole answers and losses. Clients are opened,
 * established one by one, then used by an exchanger, whose run_for loop fills the window with
 * send_next, sleeps in epoll, passes ready sockets to receive and lets expire write off overdue
 * datagrams. The in_flight flags live in the client_set, so exchangers that share clients must
 * follow one another, each settling its datagrams when destroyed. newcomer_stream needs no
 * client_set: it opens a fresh socket for each question.
 */
#include "echo_driver.hpp"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <numeric>

namespace bench {
namespace {

// More than the largest UDP payload over IPv4, so an answer is never cut on receipt and its length
// can be relied on.
constexpr std::size_t largest_datagram = 65536;
constexpr int events_per_wake = 256;

sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// True means only that the kernel took the datagram, not that it arrived.
bool send_to(int fd, std::span<const char> payload, const sockaddr_in& destination)
{
    return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                  sizeof destination) >= 0;
}

// Receives one datagram without waiting into buffer; returns its length, or
// -1 when none is waiting. source is where it came from.
ssize_t receive_from(int fd, std::span<char> buffer, sockaddr_in& source)
{
    // An empty datagram gives 0, which is still an answer, so callers test for a negative result.
    socklen_t length = sizeof source;
    return recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source),
                    &length);
}

// Scratch space shared by all receivers here. Only lengths are used, so each datagram may
// overwrite the last.
std::array<char, largest_datagram> answer_buffer;

// An odd step near count / golden ratio that shares no factor with count.
std::size_t spreading_stride(std::size_t count)
{
    // For 64 clients, 64 * 618 / 1000 is 39, already odd and coprime with 64. Starting odd and
    // adding 2 keeps the stride odd, as an even count requires. A count of 1 gives stride 1.
    std::size_t stride = (count * 618 / 1000) | 1U;
    while (std::gcd(stride, count) != 1)
        stride += 2;
    return stride;
}

timespec to_timespec(clock_type::duration wait)
{
    // A deadline may already have passed when the wait is computed; a negative timespec would make
    // epoll_pwait2 fail, so it becomes zero.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wait, {})).count();
    return {static_cast<std::time_t>(nanoseconds / 1'000'000'000),
            static_cast<long>(nanoseconds % 1'000'000'000)};
}

}  // namespace

std::vector<char> make_payload(std::size_t length)
{
    std::vector<char> text(std::max<std::size_t>(length, 1), 'x');
    text.back() = '\n';
    return text;
}

// A failure here is reported by the first call of open.
client_set::client_set() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

client_set::~client_set()
{
    for (const echo_client& client : clients_)
        close(client.fd);
    if (epoll_ >= 0)
        close(epoll_);
}

bool client_set::open(std::size_t count)
{
    if (epoll_ < 0)
        return false;
    clients_.reserve(clients_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        echo_client client;
        client.fd = open_loopback_socket(0);
        if (client.fd < 0)
            return false;
        client.destination = loopback_address(service_port);
        epoll_event interest{};
        interest.events = EPOLLIN;
        // The event carries the client's index, which stays valid when the vector grows, as a
        // pointer would not.
        interest.data.u64 = clients_.size();
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, client.fd, &interest) < 0) {
            // The client is not in clients_ yet, so the destructor would not close this socket.
            // Those added earlier stay and are closed there.
            close(client.fd);
            return false;
        }
        clients_.push_back(client);
    }
    return true;
}

std::string client_set::establish(std::span<const char> payload)
{
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        echo_client& client = clients_[i];
        // Both rounds run the same code: the first answer replaces destination, so the second
        // round asks the port that sent it.
        for (const char* asked : {"the service port", "its session port"}) {
            bool answered = false;
            for (int attempt = 0; !answered && attempt < establish_attempts; ++attempt) {
                sockaddr_in source{};
                answered = send_to(client.fd, payload, client.destination) &&
                           wait_readable(client.fd, establish_deadline_ms) &&
                           receive_from(client.fd, answer_buffer, source) >= 0;
                if (answered)
                    client.destination = source;
            }
            if (!answered)
                return "client " + std::to_string(i + 1) + " of " + std::to_string(clients_.size()) +
                       " had no answer from " + asked + " in " + std::to_string(establish_attempts) +
                       " tries of " + std::to_string(establish_deadline_ms) + " ms";
        }
    }
    return {};
}

// The window is cut to count, since a client has at most one datagram in flight. payload is only
// viewed, so the caller must keep it alive as long as the exchanger.
exchanger::exchanger(client_set& clients, std::size_t first, std::size_t count, std::size_t window,
                     std::span<const char> payload)
    : clients_(clients),
      first_(first),
      count_(count),
      window_(std::min(window, count)),
      payload_(payload),
      stride_(spreading_stride(count))
{}

exchanger::~exchanger()
{
    settle();
}

void exchanger::send_next(clock_type::time_point now, exchange_figures& figures)
{
    for (std::size_t tried = 0; tried < count_; ++tried) {
        // With 64 clients and stride 39, cursors 0, 1, 2 give offsets 0, 39, 14 (78 - 64).
        const std::size_t index = first_ + cursor_ * stride_ % count_;
        cursor_ = (cursor_ + 1) % count_;
        echo_client& client = clients_[index];
        if (client.in_flight)
            continue;
        if (!send_to(client.fd, payload_, client.destination)) {
            // A failed send uses up the turn, as cursor_ has already moved on.
            ++figures.lost;
            return;
        }
        client.in_flight = true;
        client.received = 0;
        client.sent_at = now;
        ++in_flight_;
        // The same time goes into the client and the queue, which lets expire tell a current entry
        // from a stale one.
        sent_.emplace_back(index, now);
        return;
    }
}

void exchanger::receive(std::size_t index, exchange_figures& figures)
{
    echo_client& client = clients_[index];
    for (;;) {
        sockaddr_in source{};
        const ssize_t length = receive_from(client.fd, answer_buffer, source);
        if (length < 0)
            return;
        client.destination = source;  // the client follows the port that answered
        if (!client.in_flight)
            continue;  // the late answer of a datagram already counted lost
        client.received += static_cast<std::size_t>(length);
        // A 32-byte payload is complete at 31 bytes. The loop then goes on until the socket is
        // empty.
        if (client.received + 1 >= payload_.size()) {
            client.in_flight = false;
            --in_flight_;
            ++figures.answered;
        }
    }
}

// receive leaves answered entries in sent_, so they are dropped here once they reach the front.
// Entries are in order of sending: the first one still in flight and not yet due ends the search,
// as all behind it are no older.
void exchanger::expire(clock_type::time_point now, exchange_figures& figures)
{
    while (!sent_.empty()) {
        const auto [index, sent_at] = sent_.front();
        echo_client& client = clients_[index];
        if (client.in_flight && client.sent_at == sent_at) {
            if (now - sent_at < answer_deadline)
                return;
            client.in_flight = false;
            --in_flight_;
            ++figures.lost;
            figures.largest_partial = std::max(figures.largest_partial, client.received);
        }
        sent_.pop_front();
    }
}

exchange_figures exchanger::run_for(clock_type::duration length)
{
    exchange_figures figures;
    const auto start = clock_type::now();
    const auto end = start + length;
    std::array<epoll_event, events_per_wake> events{};
    for (auto now = start; now < end; now = clock_type::now()) {
        // Bounded: every send either counts as lost or puts one in flight.
        for (std::size_t sends = 0; in_flight_ < window_ && sends < window_; ++sends)
            send_next(now, figures);
        // Sleeps until the interval ends or the oldest datagram falls due, whichever is sooner.
        auto wake = end;
        if (!sent_.empty())
            wake = std::min(wake, sent_.front().second + answer_deadline);
        const timespec wait = to_timespec(wake - now);
        const int ready = epoll_pwait2(clients_.wait_set(), events.data(), events_per_wake, &wait, nullptr);
        // The epoll set covers all clients, so this may also drain one outside this exchanger's
        // range; not being in flight, it changes no figure. Sockets beyond events_per_wake stay
        // ready for the next wait.
        for (int i = 0; i < ready; ++i)
            receive(static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64), figures);
        // Takes the time afresh, because now dates from before the wait.
        expire(clock_type::now(), figures);
    }
    // Datagrams still in flight are in neither count; the next run_for counts them.
    figures.seconds = seconds_between(start, clock_type::now());
    return figures;
}

void exchanger::settle()
{
    exchange_figures uncounted;
    std::array<epoll_event, events_per_wake> events{};
    // Every datagram was sent before this moment, so one answer_deadline from here covers them
    // all.
    const auto until = clock_type::now() + answer_deadline;
    for (auto now = clock_type::now(); in_flight_ > 0 && now < until; now = clock_type::now()) {
        const timespec wait = to_timespec(until - now);
        const int ready = epoll_pwait2(clients_.wait_set(), events.data(), events_per_wake, &wait, nullptr);
        for (int i = 0; i < ready; ++i)
            receive(static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64), uncounted);
    }
    // A flag left set would make the next exchanger skip the client, and a late answer would take
    // its own in_flight_ below zero.
    for (std::size_t i = first_; i < first_ + count_; ++i)
        clients_[i].in_flight = false;
    in_flight_ = 0;
    sent_.clear();
}

exchange_figures newcomer_stream::run_for(clock_type::duration length, std::span<const char> payload)
{
    constexpr std::uint32_t ports = newcomer_last - newcomer_first + 1;
    const sockaddr_in service = loopback_address(service_port);
    const int wait_ms = static_cast<int>(answer_deadline.count());
    exchange_figures figures;
    const auto start = clock_type::now();
    for (auto now = start; now < start + length; now = clock_type::now()) {
        // 13,000 ports: next_ 0 gives 7000, 12,999 gives 19999, 13,000 gives 7000 again. next_
        // outlives the call, so a measured window continues after the warm-up's ports.
        const sockaddr_in own =
            loopback_address(static_cast<std::uint16_t>(newcomer_first + next_++ % ports));
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        sockaddr_in source{};
        // Any datagram counts as the answer, whatever its length. A failed bind or send counts as
        // lost without waiting.
        const bool answered = bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0 &&
                              send_to(fd, payload, service) && wait_readable(fd, wait_ms) &&
                              receive_from(fd, answer_buffer, source) >= 0;
        ++(answered ? figures.answered : figures.lost);
        close(fd);
    }
    figures.seconds = seconds_between(start, clock_type::now());
    return figures;
}

}  // namespace bench
