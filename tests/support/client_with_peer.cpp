#include "client_with_peer.hpp"

#include "printable.hpp"
#include "programs.hpp"
#include "traces.hpp"
#include "waits.hpp"

#include <optional>

namespace test {

client_with_peer::client_with_peer(const spawn_options& options, int receive_buffer)
    : server_("127.0.0.1", receive_buffer),
      client_(client_path(), {"127.0.0.1", std::to_string(server_.port())}, options)
{}

testing::AssertionResult client_with_peer::introduce(std::string_view line,
                                                     std::chrono::milliseconds deadline)
{
    client_.write_input(line);
    std::optional<datagram> first;
    if (testing::AssertionResult arrived = receive_within(server_, deadline, first); !arrived)
        return arrived << ", expected datagram " << test::quoted(line)
                       << " from the client; its error output " << error_so_far(client_) << ", output "
                       << test::quoted(client_.output());
    if (first->bytes != line)
        return testing::AssertionFailure() << "expected datagram " << test::quoted(line)
                                           << " from the client, got " << test::quoted(first->bytes);
    client_address_ = first->from;
    introduced_ = line;
    return testing::AssertionSuccess();
}

void client_with_peer::answer(std::string_view bytes) const
{
    server_.send_to(client_address_, bytes);
}

std::string client_with_peer::introduction_trace() const
{
    return trace("send", server_.port(), introduced_);
}

testing::AssertionResult client_with_peer::answer_printed(std::string_view bytes)
{
    answer(bytes);
    const std::string expected =
        introduction_trace() + trace("recv", server_.port(), std::string(bytes) + "\n");
    if (client_.wait_output_contains(expected))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "expected the console to show " << test::quoted(expected) << " within " << describe_deadline(5s)
           << ", got " << test::quoted(client_.output()) << "; error output " << error_so_far(client_);
}

testing::AssertionResult prints_each_datagram(const datagrams_case& row)
{
    client_with_peer session;
    if (testing::AssertionResult introduced = session.introduce(); !introduced)
        return introduced;
    std::string expected = session.introduction_trace();
    for (const std::string& datagram : row.datagrams)
        session.answer(datagram);
    for (const std::string& printed : row.printed)
        expected += trace("recv", session.server().port(), printed);
    session.answer("next");
    expected += trace("recv", session.server().port(), "next\n");

    child_process& client = session.client();
    (void)client.wait_output(
        [&expected](const std::string& so_far) { return so_far.size() >= expected.size(); });
    if (client.output() != expected)
        return testing::AssertionFailure()
               << "expected output " << test::quoted(expected) << ", got " << test::quoted(client.output())
               << "; error output " << error_so_far(client);
    if (!client.running())
        return testing::AssertionFailure()
               << "the client ended after the datagrams; error output " << error_so_far(client);

    client.write_input("still here\n");
    std::optional<datagram> line;
    if (testing::AssertionResult arrived = receive_within(session.server(), 5s, line); !arrived)
        return arrived << ", expected datagram 'still here\\n' after the datagrams";
    if (line->bytes != "still here\n")
        return testing::AssertionFailure()
               << "expected datagram 'still here\\n' after the datagrams, got " << test::quoted(line->bytes);
    return testing::AssertionSuccess();
}

}  // namespace test
