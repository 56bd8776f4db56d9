// The datagram endpoint: opening, the traces and bytes of each transfer, the
// cut of long datagrams, and the following of the server's answering port.
// What the console shows is checked through the real executable; the
// contracts that only a caller sees (results, the buffer, descriptors) in
// process against the library.

#include "case_names.hpp"
#include "child_process.hpp"
#include "client_with_peer.hpp"
#include "input_pieces.hpp"
#include "payloads.hpp"
#include "printable.hpp"
#include "resolver_options.hpp"
#include "traces.hpp"
#include "udp_peer.hpp"
#include "waits.hpp"

#include "endpoint.hpp"
#include "limits.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto answer_wait = 5s;

// The resolver reads its options once, at the process's first lookup, so
// they are set before any case runs: a lookup of a reserved name then gives
// up soon where no name server answers (resolver_options.hpp).
class quick_resolver : public ::testing::Environment {
public:
    void SetUp() override { setenv(test::resolver_options_variable, test::quick_resolver_options, 1); }
};
const auto* const resolver = ::testing::AddGlobalTestEnvironment(new quick_resolver);

// Gives the lowest descriptor number that is free, which is the number the
// next socket gets; a descriptor left open below it changes the answer.
int lowest_free_descriptor()
{
    const int probe = dup(STDIN_FILENO);
    close(probe);
    return probe;
}

// Sends standard output to a temporary file while it lives, so that the
// traces printed in process can be read back.
class stdout_capture {
public:
    stdout_capture()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~stdout_capture()
    {
        finish();
        std::fclose(file_);
    }
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    // Restores standard output and returns what was printed meanwhile.
    std::string finish()
    {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
        std::string text;
        std::rewind(file_);
        std::array<char, 4096> chunk{};
        for (std::size_t count; (count = std::fread(chunk.data(), 1, chunk.size(), file_)) > 0;)
            text.append(chunk.data(), count);
        return text;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// An open endpoint aimed at a loopback port, closed when it goes.
struct open_endpoint {
    explicit open_endpoint(std::uint16_t port) : endpoint(udp::init_connection("127.0.0.1", port)) {}
    ~open_endpoint()
    {
        if (endpoint.fd >= 0)
            udp::close_connection(endpoint);
    }
    open_endpoint(const open_endpoint&) = delete;
    open_endpoint& operator=(const open_endpoint&) = delete;

    // The endpoint's own address on loopback, where peers send to it.
    [[nodiscard]] sockaddr_in address() const
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(endpoint.fd, reinterpret_cast<sockaddr*>(&local), &length);
        return test::loopback(ntohs(local.sin_port));
    }

    udp::socket endpoint;
};

// Waits until a datagram is queued on fd, so that a receive finds it.
bool wait_readable(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(answer_wait).count())) == 1;
}

// ---------------------------------------------------------------- opening

struct opening_case : test::named_row {
    const char* host;
    int port;
    const char* address;  // dotted quad that the peer must hold
    std::uint16_t peer_port;
};

class PeerFromHostAndPort : public testing::TestWithParam<opening_case> {};

TEST_P(PeerFromHostAndPort, HoldsAddressAndLowSixteenBitsOfPort)
{
    const opening_case& c = GetParam();
    const int free_before = lowest_free_descriptor();
    const udp::socket endpoint = udp::init_connection(c.host, c.port);
    ASSERT_GE(endpoint.fd, 3) << "init_connection(\"" << c.host << "\", " << c.port
                              << ") failed: " << std::strerror(errno);

    const sockaddr_in expected = test::ipv4(c.address, c.peer_port);
    EXPECT_EQ(endpoint.peer.sin_family, AF_INET);
    EXPECT_EQ(ntohs(endpoint.peer.sin_port), c.peer_port) << "port " << c.port;
    EXPECT_EQ(endpoint.peer.sin_addr.s_addr, expected.sin_addr.s_addr)
        << "expected " << c.address << ", got " << inet_ntoa(endpoint.peer.sin_addr);
    EXPECT_TRUE(std::all_of(std::begin(endpoint.peer.sin_zero), std::end(endpoint.peer.sin_zero),
                            [](unsigned char byte) { return byte == 0; }))
        << "the bytes after the address must be zero";

    int type = 0;
    socklen_t length = sizeof type;
    ASSERT_EQ(getsockopt(endpoint.fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_NE(fcntl(endpoint.fd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor must not block";

    udp::close_connection(endpoint);
    EXPECT_EQ(lowest_free_descriptor(), free_before) << "close_connection left a descriptor open";
}

INSTANTIATE_TEST_SUITE_P(
    EndpointTest, PeerFromHostAndPort,
    testing::Values(opening_case{"DottedQuad", "127.0.0.1", 7000, "127.0.0.1", 7000},
                    opening_case{"NameFromResolver", "localhost", 7000, "127.0.0.1", 7000},
                    opening_case{"ShortNumericForm", "127.1", 7000, "127.0.0.1", 7000},
                    opening_case{"SecondLoopbackAddress", "127.0.0.2", 7000, "127.0.0.2", 7000},
                    opening_case{"PortZero", "127.0.0.1", 0, "127.0.0.1", 0},
                    opening_case{"HighestPort", "127.0.0.1", 65535, "127.0.0.1", 65535},
                    opening_case{"PortAboveSixteenBits", "127.0.0.1", 65536 + 7, "127.0.0.1", 7},
                    opening_case{"PortFarAboveSixteenBits", "127.0.0.1", 3 * 65536 + 6000, "127.0.0.1", 6000},
                    opening_case{"MinusOneIsHighestPort", "127.0.0.1", -1, "127.0.0.1", 65535},
                    opening_case{"NegativePortWraps", "127.0.0.1", -65536 + 80, "127.0.0.1", 80}),
    test::case_name{});

struct unknown_host_case : test::named_row {
    const char* host;
};

class UnknownHost : public testing::TestWithParam<unknown_host_case> {};

TEST_P(UnknownHost, FailsToOpenWithoutDescriptor)
{
    const int free_before = lowest_free_descriptor();
    errno = 0;
    const udp::socket endpoint = udp::init_connection(GetParam().host, 7000);
    const int cause = errno;
    EXPECT_EQ(endpoint.fd, -1) << "host \"" << GetParam().host << "\" opened as fd " << endpoint.fd;
    // No such host; or, where no name server answers, none for now.
    EXPECT_TRUE(cause == ENOENT || cause == EAGAIN) << "errno " << cause << ": " << std::strerror(cause);
    EXPECT_EQ(lowest_free_descriptor(), free_before) << "a failed opening left a descriptor open";
}

INSTANTIATE_TEST_SUITE_P(EndpointTest, UnknownHost,
                         testing::Values(unknown_host_case{"ReservedName", "no-such-host.invalid"},
                                         unknown_host_case{"OctetAbove255", "256.1.1.1"},
                                         unknown_host_case{"FiveParts", "1.2.3.4.5"},
                                         unknown_host_case{"EmptyLabels", "no..such..host"},
                                         unknown_host_case{"Empty", ""}),
                         test::case_name{});

struct closed_streams_case : test::named_row {
    std::vector<int> closed;
};

class StandardStreamsClosed : public testing::TestWithParam<closed_streams_case> {};

// A process started with a standard stream closed would get the socket as
// that stream's number, and the console would then talk to the network.
TEST_P(StandardStreamsClosed, DescriptorStaysAboveThem)
{
    const std::vector<int>& closed = GetParam().closed;
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<int> saved;
    for (const int stream : closed) {
        saved.push_back(fcntl(stream, F_DUPFD_CLOEXEC, 10));
        close(stream);
    }

    const udp::socket endpoint = udp::init_connection("127.0.0.1", 7000);
    const int opened_errno = errno;
    std::vector<int> still_free;
    for (const int stream : closed)
        if (fcntl(stream, F_GETFD) < 0 && errno == EBADF)
            still_free.push_back(stream);
    if (endpoint.fd >= 0)
        udp::close_connection(endpoint);

    for (std::size_t i = 0; i < closed.size(); ++i) {
        dup2(saved[i], closed[i]);
        close(saved[i]);
    }

    ASSERT_NE(endpoint.fd, -1) << "init_connection failed: " << std::strerror(opened_errno);
    EXPECT_GE(endpoint.fd, 3) << "the endpoint took a standard stream's number";
    EXPECT_EQ(still_free, closed) << "moving the socket up must not leave a copy on a standard stream";
}

INSTANTIATE_TEST_SUITE_P(EndpointTest, StandardStreamsClosed,
                         testing::Values(closed_streams_case{"Input", {0}},
                                         closed_streams_case{"Output", {1}},
                                         closed_streams_case{"Error", {2}},
                                         closed_streams_case{"InputAndOutput", {0, 1}},
                                         closed_streams_case{"All", {0, 1, 2}}),
                         test::case_name{});

// The bind of an unused ephemeral port does not fail on its own; a seccomp
// filter in a child process makes the kernel refuse it there, and only there.
TEST(EndpointTest, FailedBindClosesDescriptorAndKeepsCause)
{
    enum : int { passed = 0, no_seccomp = 77, opened = 1, wrong_errno = 2, leaked = 3 };
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork: " << std::strerror(errno);
    if (child == 0) {
        // A first opening loads whatever the resolver keeps, so that only the
        // opening under test can change the count of descriptors.
        udp::close_connection(udp::init_connection("127.0.0.1", 7000));
        sock_filter refuse_bind[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_bind, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EADDRINUSE),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(refuse_bind)), refuse_bind};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(no_seccomp);
        const int free_before = lowest_free_descriptor();
        errno = 0;
        const udp::socket endpoint = udp::init_connection("127.0.0.1", 7000);
        const int cause = errno;
        if (endpoint.fd != -1)
            _exit(opened);
        if (cause != EADDRINUSE)
            _exit(wrong_errno);
        _exit(lowest_free_descriptor() == free_before ? passed : leaked);
    }

    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw)) << "the child ended by signal " << WTERMSIG(raw);
    switch (WEXITSTATUS(raw)) {
    case passed:
        break;
    case no_seccomp:
        GTEST_SKIP() << "seccomp filters are not available here, so a bind cannot be made to fail";
    case opened:
        FAIL() << "init_connection reported success although bind was refused";
    case wrong_errno:
        FAIL() << "errno after the failed opening is not the bind's EADDRINUSE";
    case leaked:
        FAIL() << "the descriptor made before the failed bind was left open";
    default:
        FAIL() << "the child ended with unexpected status " << WEXITSTATUS(raw);
    }
}

// ---------------------------------------------------------------- receiving, in process

struct receive_case : test::named_row {
    std::string datagram;
    int result;
    std::string text;                                    // the buffer's text up to its terminator
    int size = static_cast<int>(udp::message_capacity);  // the size given to receive_message
};

class ReceiveIntoBuffer : public testing::TestWithParam<receive_case> {};

TEST_P(ReceiveIntoBuffer, GivesResultTextAndTrace)
{
    const receive_case& c = GetParam();
    test::udp_peer server;
    open_endpoint client(server.port());
    ASSERT_GE(client.endpoint.fd, 0);
    server.send_to(client.address(), c.datagram);
    ASSERT_TRUE(wait_readable(client.endpoint.fd)) << "the datagram did not arrive";

    std::array<char, udp::message_capacity> buffer;
    buffer.fill('z');
    stdout_capture capture;
    const int result = udp::receive_message(buffer.data(), c.size, client.endpoint);
    const std::string trace = capture.finish();

    EXPECT_EQ(result, c.result) << "datagram " << test::quoted(c.datagram) << " into " << c.size << " bytes";
    EXPECT_EQ(std::string(buffer.data()), c.text) << "datagram " << test::quoted(c.datagram);
    EXPECT_EQ(trace, test::trace("recv", server.port()));

    // The receive took the datagram, however little of it fitted.
    stdout_capture second;
    EXPECT_EQ(udp::receive_message(buffer.data(), static_cast<int>(buffer.size()), client.endpoint), 0)
        << "datagram " << test::quoted(c.datagram) << " was left queued";
    EXPECT_EQ(second.finish(), "");
}

INSTANTIATE_TEST_SUITE_P(EndpointTest, ReceiveIntoBuffer,
                         testing::Values(receive_case{"Payload", "answer", 1, "answer"},
                                         receive_case{"PayloadEndingInLineBreak", "answer\n", 1, "answer\n"},
                                         receive_case{"NulInside", "ab\0cd"s, 1, "ab"},
                                         receive_case{"EmptyDatagram", "", 0, ""},
                                         // Room for the terminator alone: the datagram is
                                         // taken and gives empty text.
                                         receive_case{"OneByteBuffer", "answer", 0, "", 1}),
                         test::case_name{});

struct cut_case : test::named_row {
    std::size_t datagram_length;
    int size;
};

class LongDatagramInBuffer : public testing::TestWithParam<cut_case> {};

TEST_P(LongDatagramInBuffer, IsCutToSizeLessOneAndNextArrivesWhole)
{
    const cut_case& c = GetParam();
    test::udp_peer server;
    open_endpoint client(server.port());
    ASSERT_GE(client.endpoint.fd, 0);
    const std::string datagram = test::letters(c.datagram_length);
    server.send_to(client.address(), datagram);
    server.send_to(client.address(), "next");

    std::vector<char> buffer(static_cast<std::size_t>(c.size) + 16, 'z');
    stdout_capture capture;
    ASSERT_TRUE(wait_readable(client.endpoint.fd));
    const int cut_result = udp::receive_message(buffer.data(), c.size, client.endpoint);
    const std::string cut_text(buffer.data());
    const char guard = buffer[static_cast<std::size_t>(c.size)];
    ASSERT_TRUE(wait_readable(client.endpoint.fd));
    const int next_result = udp::receive_message(buffer.data(), c.size, client.endpoint);
    const std::string next_text(buffer.data());
    capture.finish();

    const std::size_t kept = std::min(c.datagram_length, static_cast<std::size_t>(c.size) - 1);
    EXPECT_EQ(cut_result, 1);
    EXPECT_EQ(cut_text.size(), kept) << "a " << c.datagram_length << "-byte datagram into " << c.size
                                     << " bytes";
    EXPECT_EQ(cut_text, datagram.substr(0, kept));
    EXPECT_EQ(guard, 'z') << "receive_message wrote past the buffer's size";
    EXPECT_EQ(next_result, 1);
    EXPECT_EQ(next_text, "next") << "the rest of a cut datagram must not reach the next receive";
}

INSTANTIATE_TEST_SUITE_P(
    EndpointTest, LongDatagramInBuffer,
    testing::Values(cut_case{"FillsBufferExactly", udp::longest_piece, udp::message_capacity},
                    cut_case{"OneByteOver", udp::message_capacity, udp::message_capacity},
                    cut_case{"LargestUdpPayload", 65507, udp::message_capacity},
                    cut_case{"SmallBuffer", 100, 8}),
    test::case_name{});

class SizeBelowOne : public testing::TestWithParam<int> {};

TEST_P(SizeBelowOne, FailsAndLeavesBufferAndDatagramAlone)
{
    const int size = GetParam();
    test::udp_peer server;
    open_endpoint client(server.port());
    ASSERT_GE(client.endpoint.fd, 0);
    server.send_to(client.address(), "kept");
    ASSERT_TRUE(wait_readable(client.endpoint.fd));

    std::array<char, 16> buffer;
    buffer.fill('z');
    stdout_capture capture;
    errno = 0;
    const int result = udp::receive_message(buffer.data(), size, client.endpoint);
    const int cause = errno;
    const std::string trace = capture.finish();

    EXPECT_EQ(result, -1) << "size " << size;
    EXPECT_EQ(cause, EINVAL);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char byte) { return byte == 'z'; }))
        << "the buffer was written with size " << size;
    EXPECT_EQ(trace, "") << "nothing is printed for a refused receive";

    stdout_capture second;
    EXPECT_EQ(udp::receive_message(buffer.data(), static_cast<int>(buffer.size()), client.endpoint), 1);
    second.finish();
    EXPECT_STREQ(buffer.data(), "kept") << "the queued datagram must still be there";
}

INSTANTIATE_TEST_SUITE_P(EndpointTest, SizeBelowOne, testing::Values(0, -1, INT_MIN),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? "Zero"s : info.param == -1 ? "MinusOne"s : "Lowest"s;
                         });

// A descriptor that cannot receive: the failure reaches the caller as -1 with
// the receive's own errno, not as "nothing to read".
struct receive_failure_case : test::named_row {
    bool closed;  // the descriptor, a pipe's read end, is closed before the receive
    int cause;    // the errno that recvfrom gives
};

class ReceiveFails : public testing::TestWithParam<receive_failure_case> {};

TEST_P(ReceiveFails, GivesMinusOneAndKeepsErrno)
{
    const receive_failure_case& c = GetParam();
    std::array<int, 2> ends{-1, -1};
    ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0) << std::strerror(errno);
    udp::socket endpoint{};
    endpoint.fd = ends[0];
    endpoint.peer = test::loopback(7000);
    std::array<char, udp::message_capacity> buffer{};
    stdout_capture capture;
    // Closed after the capture has its descriptors, so that none takes the number.
    if (c.closed) {
        close(ends[0]);
        ends[0] = -1;
    }
    errno = 0;
    const int result = udp::receive_message(buffer.data(), static_cast<int>(buffer.size()), endpoint);
    const int failure = errno;
    const std::string trace = capture.finish();
    for (const int fd : ends)
        if (fd >= 0)
            close(fd);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(failure, c.cause) << "errno " << std::strerror(failure);
    EXPECT_EQ(trace, "") << "nothing is printed for a failed receive";
    EXPECT_EQ(ntohs(endpoint.peer.sin_port), 7000) << "a failed receive must not move the peer";
}

INSTANTIATE_TEST_SUITE_P(EndpointTest, ReceiveFails,
                         testing::Values(receive_failure_case{"NotSocket", false, ENOTSOCK},
                                         receive_failure_case{"ClosedDescriptor", true, EBADF}),
                         test::case_name{});

TEST(EndpointTest, NothingToReadGivesEmptyTextAndNoTrace)
{
    test::udp_peer server;
    open_endpoint client(server.port());
    ASSERT_GE(client.endpoint.fd, 0);
    std::array<char, udp::message_capacity> buffer;
    buffer.fill('z');
    stdout_capture capture;
    const int result = udp::receive_message(buffer.data(), static_cast<int>(buffer.size()), client.endpoint);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(ntohs(client.endpoint.peer.sin_port), server.port()) << "nothing read must not move the peer";
}

// ---------------------------------------------------------------- the console, through the executable

// Each piece of input, and what goes out for it: its datagram, which its
// send trace shows too.
struct send_case : test::named_row {
    std::vector<test::expected_piece> pieces;  // written one after the other, then input ends
};

class SendTrace : public testing::TestWithParam<send_case> {};

TEST_P(SendTrace, ShowsTextAndSendsItsBytes)
{
    test::client_with_peer session;
    EXPECT_TRUE(test::sends_each_piece(session.client(), session.server(), GetParam().pieces));
}

INSTANTIATE_TEST_SUITE_P(EndpointTest, SendTrace,
                         testing::Values(send_case{"LineBreakKept", {{"hello\n", "hello\n"}}},
                                         send_case{"NulEndsText", {{"ab\0cd\n"s, "ab"}}},
                                         send_case{"EmptyTextSendsEmptyDatagram", {{"\0ignored\n"s, ""}}},
                                         send_case{"LastLineWithoutBreak",
                                                   {{"one\n", "one\n"}, {"two", "two"}}},
                                         send_case{"BlankLine", {{"\n", "\n"}}}),
                         test::case_name{});

struct follow_case : test::named_row {
    const char* answer_address;  // where the answer comes from, on a port of its own
    std::string answer;
    bool follows;  // whether the next line goes to the answer's port
};

class AnswerFromOtherPort : public testing::TestWithParam<follow_case> {};

TEST_P(AnswerFromOtherPort, MovesNextSendOnlyWhenFromServerAddress)
{
    const follow_case& c = GetParam();
    if (std::string(c.answer_address) != "127.0.0.1" && !test::second_loopback_available())
        GTEST_SKIP() << "cannot bind " << c.answer_address << " here, so no other address can answer";

    test::client_with_peer session;
    test::child_process& client = session.client();
    ASSERT_TRUE(session.introduce());
    test::udp_peer answerer(c.answer_address);
    answerer.send_to(session.client_address(), c.answer);
    const std::string shown = test::trace("recv", answerer.port(), c.answer);
    ASSERT_TRUE(client.wait_output_contains(shown, answer_wait))
        << "expected " << test::quoted(shown) << ", console shows " << test::quoted(client.output());

    // The end of piped input flushes the trace of the line sent.
    client.write_input("next\n");
    client.close_input();
    test::udp_peer& destination = c.follows ? answerer : session.server();
    std::optional<test::datagram> line;
    ASSERT_TRUE(test::receive_within(destination, answer_wait, line))
        << "expected datagram 'next\\n' at port " << destination.port();
    EXPECT_EQ(line->bytes, "next\n");
    const std::string trace = test::trace("send", destination.port(), "next\n");
    EXPECT_TRUE(client.wait_output_contains(trace, answer_wait))
        << "expected " << test::quoted(trace) << ", console shows " << test::quoted(client.output());
}

INSTANTIATE_TEST_SUITE_P(EndpointTest, AnswerFromOtherPort,
                         testing::Values(follow_case{"ServerAddressWithPayload", "127.0.0.1", "moved", true},
                                         follow_case{"ServerAddressEmptyDatagram", "127.0.0.1", "", true},
                                         follow_case{"OtherAddress", "127.0.0.2", "stranger", false},
                                         follow_case{"OtherAddressEmptyDatagram", "127.0.0.2", "", false}),
                         test::case_name{});

// ---------------------------------------------------------------- trying again

// The next try of a line that waited for the socket: its bytes go to the
// record's peer with no trace, since the line's trace is already out.
TEST(EndpointTest, SendDatagramSendsBytesWithoutTrace)
{
    test::udp_peer server;
    open_endpoint client(server.port());
    ASSERT_GE(client.endpoint.fd, 0);
    stdout_capture capture;
    const int result = udp::send_datagram("again\n", client.endpoint);
    EXPECT_EQ(capture.finish(), "") << "the trace came with the first try";
    EXPECT_EQ(result, 0);
    std::optional<test::datagram> got;
    ASSERT_TRUE(test::receive_within(server, answer_wait, got)) << "expected datagram 'again\\n'";
    EXPECT_EQ(got->bytes, "again\n");
}

// A try that fails for good gives -1 and the cause in errno, which the loop
// reports as sendto's.
TEST(EndpointTest, SendDatagramToPortZeroFailsWithItsCause)
{
    open_endpoint client(0);
    ASSERT_GE(client.endpoint.fd, 0);
    errno = 0;
    const int result = udp::send_datagram("lost\n", client.endpoint);
    const int cause = errno;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(cause, EINVAL) << std::strerror(cause);
}

}  // namespace
