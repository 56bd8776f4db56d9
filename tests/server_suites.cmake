# The companion echo server, and the client talking to it.
add_suite(echo_server_tests echo_server_test.cpp echo_server_fault_test.cpp echo_server_process.cpp)
# The server's own limits, such as its most sessions, are what the tests expect.
target_include_directories(echo_server_tests PRIVATE ${PROJECT_SOURCE_DIR}/server)
