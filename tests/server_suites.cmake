# The companion echo server, and the client talking to it.
add_suite(echo_server_tests echo_server_test.cpp echo_server_process.cpp)
