// udp-echo-server: a session-style UDP text service for trying udp-client.
// The first datagram from each client address and port opens a session
// socket on a port that the system picks, connected to that client; that
// socket answers the client from then on, with the text it sent less its
// trailing line break, and hears no one else.

#include "descriptor_limit.hpp"
#include "destination.hpp"
#include "payload_hash.hpp"
#include "resolve.hpp"
#include "session_rules.hpp"
#include "sessions.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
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

// A seed that differs from run to run, so that no one who chooses the
// clients' addresses and ports can line up the table's hashes.
std::uint64_t seed_of_run()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 30 ^
           static_cast<std::uint64_t>(getpid()) << 44;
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

// Carries out what an error does to the session in slot: it stays as it
// was, or it closes. Returns the action.
error_action carry_out(session_table& table, std::size_t slot, error_path path, int error)
{
    const error_action action = judge_error(table.book.standing_of(slot), path, classify_error(error),
                                            [&] { return holds_its_address(table, slot); });
    if (action != error_action::keep)
        close_session(table, slot);
    return action;
}

// Sends text from the session in slot; returns keep when it was sent, else
// what the rules made of the failure, which closed the session unless keep.
error_action send_answer(session_table& table, std::size_t slot, std::span<const char> text,
                         const fingerprint& answer)
{
    if (send(table.slots[slot].fd, text.data(), text.size(), 0) >= 0) {
        remember_answer(table.answers[slot], answer, table.now_ms);
        return error_action::keep;
    }
    return carry_out(table, slot, error_path::answering, errno);
}

// Answers text from the session in slot. A session that the rules close on
// a failed answer gives way, and a new one, bound to destination, answers
// once in its place: the client that sent this datagram is there, even if
// an earlier answer found nobody, and an address that went away leaves the
// others. An answer that cannot be sent otherwise is dropped.
void answer_from_session(session_table& table, std::size_t slot, in_addr destination,
                         std::span<const char> text, const fingerprint& answer)
{
    const sockaddr_in client = table.slots[slot].client;
    if (send_answer(table, slot, text, answer) != error_action::reopen)
        return;
    // A new session that cannot send it either has closed too; it is not
    // tried again.
    const std::size_t fresh = find_or_open_session(table, client, destination);
    if (fresh != session_book::none)
        static_cast<void>(send_answer(table, fresh, text, answer));
}

// The answer to a datagram of length received in buffer: itself less one
// trailing line break.
std::span<const char> answer_text(std::span<const char> buffer, const payload_fingerprints& fingerprints)
{
    return buffer.first(fingerprints.answer.length);
}

// Answers the next datagram waiting on the service socket from the session
// of its sender, opening one bound to the address it was sent to where the
// sender has none.
void answer_service_datagram(session_table& table, std::span<char> buffer)
{
    sockaddr_in client{};
    in_addr destination{};
    const ssize_t received = receive_datagram(table.service_fd, buffer, client, destination);
    if (received < 0)
        return;  // drained, or a passing error that the next wake retries
    if (is_refused_source(client.sin_addr.s_addr, client.sin_port) || is_own_socket(table, client))
        return;
    const std::span<const char> payload =
        std::span<const char>(buffer).first(static_cast<std::size_t>(received));
    const payload_fingerprints fingerprints = fingerprint_payload(payload);
    const std::size_t slot = find_or_open_session(table, client, destination);
    if (slot != session_book::none)
        answer_from_session(table, slot, destination, answer_text(payload, fingerprints),
                            fingerprints.answer);
}

// Answers the next datagram waiting on the session socket that token
// names, unless the session has closed since the wait. What a datagram does
// to the session, and what an error that an earlier answer met does, are
// the rules'; reading the error clears it, so the wait does not report it
// again.
void answer_session_datagram(session_table& table, wait_token token, std::span<char> buffer)
{
    const std::size_t slot = find_session_of(table, token);
    if (slot == session_book::none)
        return;
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t received = recvfrom(table.slots[slot].fd, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&source), &length);
    if (received < 0) {
        static_cast<void>(carry_out(table, slot, error_path::reading, errno));
        return;
    }
    const std::span<const char> payload =
        std::span<const char>(buffer).first(static_cast<std::size_t>(received));
    const payload_fingerprints fingerprints = fingerprint_payload(payload);
    const session_datagram kind = classify_session_datagram(
        table.answers[slot], same_client(source, table.slots[slot].client), fingerprints, table.now_ms);
    if (!take_answer(table.answers[slot], kind, table.now_ms))
        return;
    table.book.restand(slot,
                       after_session_datagram(table.book.standing_of(slot), kind, ++table.now, table.now_ms));
    answer_from_session(table, slot, table.slots[slot].address, answer_text(payload, fingerprints),
                        fingerprints.answer);
}

// Answers datagrams until the wait fails; then returns -1 with errno set.
[[nodiscard]] int serve(session_table& table)
{
    std::array<char, datagram_capacity> buffer{};
    const wait_token service = service_token(table);
    for (;;) {
        const std::span<const wait_token> ready = table.waits.wait();
        if (ready.empty()) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        table.now_ms = read_clock();
        // One datagram from each ready socket: the wait reports a socket
        // that has more at once, so that a single datagram costs no call
        // that finds nothing, and a busy socket cannot starve the others.
        // The service first: its datagram may open and close sessions,
        // which the rest then find by their tokens.
        for (const wait_token token : ready) {
            if (token == service)
                answer_service_datagram(table, buffer);
        }
        for (const wait_token token : ready) {
            if (token != service)
                answer_session_datagram(table, token, buffer);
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

    // Before any socket opens: the table is sized for the limit.
    const std::size_t sessions = echo::raise_descriptor_limit();
    const int service_fd = echo::open_socket(local);
    if (service_fd < 0) {
        std::fprintf(stderr, "udp-echo-server: cannot bind %s port %u: %s\n", host, port,
                     std::strerror(errno));
        return EXIT_FAILURE;
    }

    // On the wildcard address, each session answers from the address that
    // its client asked; where the system cannot tell which that was, the
    // system picks the answer's source address instead.
    if (local.sin_addr.s_addr == htonl(INADDR_ANY))
        static_cast<void>(echo::report_destination(service_fd));
    echo::session_table table(local, service_fd);
    // Its arrays are allocated here, once, for the whole run.
    if (echo::open_table(table, sessions, echo::seed_of_run()) != 0) {
        const int saved = errno;
        close(service_fd);
        std::fprintf(stderr, "udp-echo-server: cannot make room for the sessions: %s\n",
                     std::strerror(saved));
        return EXIT_FAILURE;
    }
    if (echo::probe_session_socket(local) != 0) {
        const int saved = errno;
        close(service_fd);
        std::fprintf(stderr, "udp-echo-server: cannot open a session socket: %s\n", std::strerror(saved));
        return EXIT_FAILURE;
    }
    echo::announce_service(local);
    if (echo::serve(table) != 0) {
        std::fprintf(stderr, "udp-echo-server: cannot wait for datagrams: %s\n", std::strerror(errno));
        return EXIT_FAILURE;
    }
    close(service_fd);
    return EXIT_SUCCESS;
}
