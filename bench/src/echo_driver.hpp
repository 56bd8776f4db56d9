// The echo server's clients as the driver plays them: each one a UDP socket
// on 127.0.0.1 that sends to the service port first and then to whichever
// port answered it last, as udp-client follows a server's session port. An
// answer is complete once its bytes reach the datagram's length less one
// (udp-echo-server drops one trailing line break; the peers echo it), which
// also covers a peer that sends an answer back in pieces.
#pragma once

#include "loopback.hpp"

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline constexpr std::uint16_t service_port = 6000;

// An answer that has not come whole within this long is lost: today's
// server may have closed the session (an evicted client keeps sending to its
// old port, as a real one would), and a datagram may be dropped.
inline constexpr std::chrono::milliseconds answer_deadline{50};

// How long a client waits for each of the two answers that establish it,
// and how often it asks: socat's forking mode and xinetd lose about one
// datagram in a thousand as their clients arrive, and a client that has no
// answer asks again, as a person would.
inline constexpr int establish_deadline_ms = 300;
inline constexpr int establish_attempts = 3;

// In the benchmark's network namespaces the system picks the ports of
// sockets bound to port 0 (the driver's clients, the servers' sessions) from
// ephemeral_first to ephemeral_last (net.ipv4.ip_local_port_range); the
// newcomers take the ports from newcomer_first to newcomer_last, which
// nothing else uses.
inline constexpr std::uint16_t ephemeral_first = 20000;
inline constexpr std::uint16_t ephemeral_last = 60999;
inline constexpr std::uint16_t newcomer_first = 7000;
inline constexpr std::uint16_t newcomer_last = 19999;

// A datagram of length bytes (at least 1) for the driver to send: text that
// ends with a line break.
[[nodiscard]] std::vector<char> make_payload(std::size_t length);

struct echo_client {
    int fd = -1;
    sockaddr_in destination{};  // the service port, then the port that answered last
    std::size_t received = 0;   // bytes of the answer in flight so far
    bool in_flight = false;
    clock_type::time_point sent_at{};
};

// The clients, with one epoll set over all of them. Owns the sockets.
class client_set {
public:
    client_set();
    client_set(const client_set&) = delete;
    client_set& operator=(const client_set&) = delete;
    ~client_set();

    // Opens count more clients, each on a port that the system picks.
    // Returns false when a socket cannot be opened (too few descriptors).
    bool open(std::size_t count);

    // Establishes the clients one after the other: each sends payload to
    // the service port and then to the port that answered, asking each up
    // to establish_attempts times.
    // Returns an empty string, or what went wrong with which client.
    [[nodiscard]] std::string establish(std::span<const char> payload);

    [[nodiscard]] std::size_t size() const { return clients_.size(); }
    echo_client& operator[](std::size_t index) { return clients_[index]; }
    [[nodiscard]] int wait_set() const { return epoll_; }

private:
    std::vector<echo_client> clients_;
    int epoll_ = -1;
};

// What an interval of exchanges gave.
struct exchange_figures {
    long answered = 0;
    long lost = 0;  // no whole answer within answer_deadline
    double seconds = 0;
    std::size_t largest_partial = 0;  // the most bytes of an answer that was lost incomplete
};

// Keeps window datagrams in flight among count clients from first on, each
// client with at most one, sending in turn to the next client that has none
// (round-robin), so that every client is active; window 1 is a ping-pong.
// The turn goes through the clients in a fixed order that strides across
// them, so that any stretch of it samples the whole crowd: where a server
// has dropped some clients (today's table of 64 sessions keeps the first 63
// and the latest), a short window sees the share that it still serves.
// The pipeline stays full from one call of run_for to the next, so that a
// warm-up runs straight into the measured window.
class exchanger {
public:
    exchanger(client_set& clients, std::size_t first, std::size_t count, std::size_t window,
              std::span<const char> payload);
    exchanger(const exchanger&) = delete;
    exchanger& operator=(const exchanger&) = delete;
    ~exchanger();

    // Exchanges for length; returns what was answered and lost meanwhile.
    exchange_figures run_for(clock_type::duration length);

private:
    void send_next(clock_type::time_point now, exchange_figures& figures);
    void receive(std::size_t index, exchange_figures& figures);
    void expire(clock_type::time_point now, exchange_figures& figures);
    // Waits for the datagrams still in flight, up to their deadline.
    void settle();

    client_set& clients_;
    std::size_t first_;
    std::size_t count_;
    std::size_t window_;
    std::span<const char> payload_;
    std::size_t stride_;      // coprime with count_, so the turn visits every client
    std::size_t cursor_ = 0;  // the next client in turn, from first_, before the stride
    std::size_t in_flight_ = 0;
    std::deque<std::pair<std::size_t, clock_type::time_point>> sent_;  // oldest first
};

// A stream of newcomers: each opens a socket on a port that no earlier one
// of this server's run used, sends payload to the service port once, waits
// for the answer and goes. The ports cycle from newcomer_first to
// newcomer_last, which the system never picks and which is longer than any
// session table, so a port comes back only long after its session has gone.
class newcomer_stream {
public:
    // Asks one newcomer after the other for length.
    exchange_figures run_for(clock_type::duration length, std::span<const char> payload);

private:
    std::uint32_t next_ = 0;
};

}  // namespace bench
