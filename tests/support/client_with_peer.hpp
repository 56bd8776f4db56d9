// The client under test aimed at a peer on loopback, its server, which
// learns where the client is from the client's first line: the start that
// the client's end-to-end cases share. The peer answers to the address that
// recvfrom gave, as a real server does.
#pragma once

#include "case_names.hpp"
#include "child_process.hpp"
#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace test {

using namespace std::chrono_literals;

class client_with_peer {
public:
    // Starts the client for the server's port on 127.0.0.1, with its streams
    // and limits set up as options say; receive_buffer sizes the server's
    // queue as udp_peer's does.
    explicit client_with_peer(const spawn_options& options = {}, int receive_buffer = 0);

    [[nodiscard]] udp_peer& server() { return server_; }
    [[nodiscard]] child_process& client() { return client_; }

    // Writes line to the client and waits for it at the server, which then
    // knows the client's address. Fails naming what came instead, or the
    // deadline, with the client's error output.
    [[nodiscard]] testing::AssertionResult introduce(std::string_view line = "hello\n",
                                                     std::chrono::milliseconds deadline = 5s);
    // Where the introduced line came from: the client's own address.
    [[nodiscard]] const sockaddr_in& client_address() const { return client_address_; }
    // Sends bytes from the server to the client, as an answer to its line.
    void answer(std::string_view bytes) const;
    // The send trace that the introduced line printed.
    [[nodiscard]] std::string introduction_trace() const;
    // Sends bytes to the client as an answer to its line and waits until
    // its console shows the line's trace and then the answer's, which ends
    // in a line break. Fails with what the console showed.
    [[nodiscard]] testing::AssertionResult answer_printed(std::string_view bytes);

private:
    udp_peer server_;
    child_process client_;
    sockaddr_in client_address_{};
    std::string introduced_;
};

// A row of the tables that send the client datagrams and read what it
// prints: one datagram in, one line out.
struct datagrams_case : named_row {
    std::vector<std::string> datagrams;  // what the server sends, in order
    std::vector<std::string> printed;    // what follows each one's receive prefix on the console
};

// Sends the row's datagrams to an introduced client, then one more, "next",
// so that nothing left of one datagram can pass for the next. Its output
// must be the first line's trace, the receive trace of each datagram with
// what the row says it prints, and next's; and a line typed afterwards
// still goes out. Fails naming what differs.
[[nodiscard]] testing::AssertionResult prints_each_datagram(const datagrams_case& row);

}  // namespace test
