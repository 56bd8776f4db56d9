# The client as a whole: its message loop through the real executable, and
# its behaviour on a terminal.
add_suite(message_loop_tests message_loop_test.cpp)
add_suite(terminal_tests terminal_test.cpp)
# What the client prints: out before every wait, and a failed write reported.
add_suite(console_output_tests console_output_test.cpp)
