# The installed program: cmake --install into a temporary prefix, then the
# installed client against the installed server.
add_suite(install_tests install_test.cpp echo_server_process.cpp)
target_compile_definitions(install_tests PRIVATE
  UDP_CLIENT_CMAKE_COMMAND="${CMAKE_COMMAND}"
  UDP_CLIENT_BUILD_DIR="${PROJECT_BINARY_DIR}")
# Everything that the install rules copy must be built before the test runs.
if(TARGET manual_pages)
  add_dependencies(install_tests manual_pages)
endif()
