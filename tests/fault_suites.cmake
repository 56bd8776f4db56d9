# The fault and load suite: the client under volume, floods, bad input and
# odd standard streams. Every suite's name ends in FaultTest, so that
# `ctest -R FaultTest` runs this suite alone.
add_suite(fault_tests
  fault/fault_support.cpp
  fault/volume_test.cpp
  fault/flood_test.cpp
  fault/bad_input_test.cpp
  fault/stream_test.cpp
  fault/input_property_test.cpp)
target_include_directories(fault_tests PRIVATE fault)
