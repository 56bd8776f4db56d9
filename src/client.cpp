// udp-client: sends each console line to a UDP server as one datagram and
// prints every datagram that comes back, following the server's answering port.

#include "endpoint.hpp"
#include "limits.hpp"
#include "message_loop.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    const char* host = udp::default_host;
    int port = udp::default_port;
    if (argc == 2 || argc == 3)
        host = argv[1];
    // The port is read as atoi reads it ("80x" is 80, "x" is 0); users and
    // scripts rely on that, so no stricter parse takes its place.
    if (argc == 3)
        port = std::atoi(argv[2]);  // NOLINT(cert-err34-c)

    const udp::socket endpoint = udp::init_connection(host, port);
    if (endpoint.fd == -1)
        return EXIT_FAILURE;

    const int status = udp::message_loop(stdin, stdout, endpoint);
    udp::close_connection(endpoint);
    return status;
}
