// udp-echo-server: a session-style UDP text service for trying udp-client.
// The first datagram from each client address and port opens a session
// socket on a port that the system picks, connected to that client; that
// socket answers the client from then on, with the text it sent less its
// trailing line break, and hears no one else.

#include "destination.hpp"
#include "refused_sources.hpp"
#include "resolve.hpp"
#include "sessions.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>

namespace echo {
namespace {

constexpr const char* default_host = "127.0.0.1";  // loopback, so nobody exposes it by accident
constexpr const char* default_port = "6000";
constexpr std::size_t datagram_capacity = 65536;  // the largest UDP payload fits
constexpr int datagrams_per_wake = 64;            // a busy socket cannot starve the others

// Reads text as a port from 1 to 65535 in at most five digits; returns 0
// when it is not one.
std::uint16_t parse_port(std::string_view text)
{
    unsigned value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.size() > 5 || error != std::errc{} || stop != end || value < 1 || value > 65535)
        return 0;
    return static_cast<std::uint16_t>(value);
}

// The resolver's reason for status, from udp::lookup_host.
const char* describe_resolver_error(int status)
{
    return status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
}

// Returns 0 when a session socket can be opened beside the service socket,
// else -1 with errno set: a server that could never open one would take
// datagrams and answer none.
int probe_session_socket(const sockaddr_in& local)
{
    sockaddr_in any_port = local;
    any_port.sin_port = 0;
    const int fd = open_socket(any_port);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

// Says on standard error where the server answers, once it can: whoever
// started it in the background (a script, a test) knows from this line that
// it serves. A server whose standard error has gone still serves, so a failed
// write of the line is not a failure of the server.
void announce_service(const sockaddr_in& local)
{
    std::array<char, INET_ADDRSTRLEN> address{};
    if (inet_ntop(AF_INET, &local.sin_addr, address.data(), address.size()) == nullptr)
        return;
    (void)std::fprintf(stderr, "udp-echo-server: answering on %s port %u\n", address.data(),
                       unsigned{ntohs(local.sin_port)});
}

// What became of an answer.
enum class answer_outcome {
    sent,
    dropped,  // as UDP drops a datagram on the way: a full send buffer, say
    // The session cannot answer any more: its client refused (an ICMP port
    // unreachable, which a connected socket hears of), or its own address
    // or the way from there has gone.
    session_gone,
};

// Whether error is what an ICMP error from the network leaves on a
// connected socket: anyone can forge one.
bool is_network_error(int error)
{
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

// Puts the session in doubt after an ICMP error: an established one stays,
// since a forged error must not cost a client that hears the server, but
// gives way first from now on, as one whose client has gone must; its
// client's next datagram establishes it again. Returns whether it stays.
bool doubt_session(session& slot)
{
    const bool stays = slot.established;
    slot.established = false;
    return stays;
}

answer_outcome send_answer(session& slot, std::span<const char> text)
{
    if (send(slot.fd, text.data(), text.size(), 0) >= 0) {
        remember_answer(slot, text);
        return answer_outcome::sent;
    }
    if (is_network_error(errno))
        return doubt_session(slot) ? answer_outcome::dropped : answer_outcome::session_gone;
    if (errno == EADDRNOTAVAIL || errno == EINVAL)
        return answer_outcome::session_gone;
    return answer_outcome::dropped;
}

// Answers text from the session in slot. A session that can no longer
// answer gives way, and a new one, bound to destination, answers once in its
// place: the client that sent this datagram is there, even if an earlier
// answer found nobody, and an address that went away leaves the others. An
// answer that cannot be sent otherwise is dropped.
void answer_from_session(session_table& table, session& slot, in_addr destination, std::span<const char> text)
{
    if (send_answer(slot, text) != answer_outcome::session_gone)
        return;
    const sockaddr_in client = slot.client;
    close_session(slot);
    session* fresh = find_or_open_session(table, client, destination);
    if (fresh != nullptr && send_answer(*fresh, text) == answer_outcome::session_gone)
        close_session(*fresh);
}

// Answers text to client from its session, opening one bound to destination
// where it has none.
void answer_client(session_table& table, const sockaddr_in& client, in_addr destination,
                   std::span<const char> text)
{
    session* slot = find_or_open_session(table, client, destination);
    if (slot != nullptr)
        answer_from_session(table, *slot, destination, text);
}

// The text that a datagram of length received in buffer is answered with:
// itself less one trailing line break.
std::span<const char> answer_text(std::span<const char> buffer, ssize_t received)
{
    auto length = static_cast<std::size_t>(received);
    if (length > 0 && buffer[length - 1] == '\n')
        --length;
    return buffer.first(length);
}

// Answers the datagrams waiting on the service socket fd, each from the
// session of its sender.
void answer_service_datagrams(int fd, session_table& table, std::span<char> buffer)
{
    for (int served = 0; served < datagrams_per_wake; ++served) {
        sockaddr_in client{};
        in_addr destination{};
        const ssize_t received = receive_datagram(fd, buffer, client, destination);
        if (received < 0)
            return;  // drained, or a passing error that the next wake retries
        if (!is_refused_source(client) && !is_own_socket(table, client))
            answer_client(table, client, destination, answer_text(buffer, received));
    }
}

// Answers the datagrams waiting on the session socket fd. The session is
// found by its socket each time: an answer may have closed it, and a new
// session may hold the same descriptor number since. A datagram from its
// client establishes the session, unless it is the session's last answer
// come back, as from a reflector that its forger set against the server. A
// datagram from anyone else (one that came between the bind and the
// connect) is dropped. An ICMP error that an earlier answer met puts the
// session in doubt, and ends one that is not established on a refusal, so
// that its slot is free.
void answer_session_datagrams(int fd, session_table& table, std::span<char> buffer)
{
    for (int served = 0; served < datagrams_per_wake; ++served) {
        session* slot = find_session_of(table, fd);
        if (slot == nullptr)
            return;
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t received =
            recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
        if (received < 0) {
            // Reading the error clears it, so poll does not report it again.
            const bool refused = errno == ECONNREFUSED;
            if (is_network_error(errno) && !doubt_session(*slot) && refused)
                close_session(*slot);
            return;
        }
        if (!same_client(source, slot->client))
            continue;
        if (!is_last_answer(*slot, std::span<const char>(buffer).first(static_cast<std::size_t>(received))))
            establish_session(table, *slot);
        answer_from_session(table, *slot, slot->address, answer_text(buffer, received));
    }
}

// Fills waits with the service socket and the open sessions; returns how
// many it holds. Free slots stay out: poll refuses more entries than the
// process may open descriptors.
nfds_t list_waits(int service_fd, const session_table& table, std::span<pollfd> waits)
{
    nfds_t count = 0;
    waits[count++] = {service_fd, POLLIN, 0};
    for (const session& slot : table.slots) {
        if (slot.fd >= 0)
            waits[count++] = {slot.fd, POLLIN, 0};
    }
    return count;
}

// Answers datagrams until the wait fails; then returns -1 with errno set.
[[nodiscard]] int serve(int service_fd, session_table& table)
{
    std::array<char, datagram_capacity> buffer{};
    std::array<pollfd, 1 + max_sessions> waits{};
    for (;;) {
        const nfds_t count = list_waits(service_fd, table, waits);
        if (poll(waits.data(), count, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // The service first: its datagrams may open and close sessions,
        // which the rest then find by their sockets.
        if (waits[0].revents != 0)
            answer_service_datagrams(service_fd, table, buffer);
        for (const pollfd& wait : std::span(waits).subspan(1, count - 1)) {
            if (wait.revents != 0)
                answer_session_datagrams(wait.fd, table, buffer);
        }
    }
}

}  // namespace
}  // namespace echo

int main(int argc, char* argv[])
{
    const char* host = argc > 1 ? argv[1] : echo::default_host;
    const char* port_text = argc > 2 ? argv[2] : echo::default_port;
    if (argc > 3) {
        std::fprintf(stderr, "usage: udp-echo-server [HOST [PORT]]\n");
        return EXIT_FAILURE;
    }

    const std::uint16_t port = echo::parse_port(port_text);
    if (port == 0) {
        std::fprintf(stderr, "udp-echo-server: port must be a number from 1 to 65535: %s\n", port_text);
        return EXIT_FAILURE;
    }

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    const int resolved = udp::lookup_host(host, local.sin_addr);
    if (resolved != 0) {
        std::fprintf(stderr, "udp-echo-server: cannot resolve host %s: %s\n", host,
                     echo::describe_resolver_error(resolved));
        return EXIT_FAILURE;
    }

    const int service_fd = echo::open_socket(local);
    if (service_fd < 0) {
        std::fprintf(stderr, "udp-echo-server: cannot bind %s port %u: %s\n", host, port,
                     std::strerror(errno));
        return EXIT_FAILURE;
    }
    if (echo::probe_session_socket(local) != 0) {
        const int saved = errno;
        close(service_fd);
        std::fprintf(stderr, "udp-echo-server: cannot open a session socket: %s\n", std::strerror(saved));
        return EXIT_FAILURE;
    }

    // On the wildcard address, each session answers from the address that
    // its client asked; where the system cannot tell which that was, the
    // system picks the answer's source address instead.
    if (local.sin_addr.s_addr == htonl(INADDR_ANY))
        static_cast<void>(echo::report_destination(service_fd));
    echo::session_table table;
    echo::init_sessions(table, local);
    echo::announce_service(local);
    if (echo::serve(service_fd, table) != 0) {
        std::fprintf(stderr, "udp-echo-server: cannot wait for datagrams: %s\n", std::strerror(errno));
        return EXIT_FAILURE;
    }
    close(service_fd);
    return EXIT_SUCCESS;
}
