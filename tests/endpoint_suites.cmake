# The datagram endpoint, the command line and the console line reader.
add_suite(endpoint_tests endpoint_test.cpp)
add_suite(command_line_tests command_line_test.cpp)
add_suite(line_reader_tests line_reader_test.cpp)
