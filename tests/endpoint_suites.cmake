# The datagram endpoint, the command line and the console line reader.
add_suite(endpoint_tests endpoint_test.cpp)
add_suite(command_line_tests command_line_test.cpp)
add_suite(line_reader_tests line_reader_test.cpp)
# Datagrams with a source that no real socket has, sent through a raw socket.
add_suite(forged_source_tests forged_source_test.cpp)
