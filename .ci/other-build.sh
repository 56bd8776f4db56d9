# Sourced by the steps that test another build of the two programs (a
# cross-built or a libc++ one, whose configure presets inherit the hidden
# programs-alone, the programs without the tests): the native test build
# runs its suites that drive the real executables against that build's
# programs.

# Builds the default preset's tests, if the test step has not already, and
# runs every suite but the install tests (which install the native build)
# with the programs of build dir, each under the wrapper words given after it
# (none when there are none). Returns ctest's status.
test_other_build() {
  local dir=$1
  shift
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs" >/dev/null
  UDP_CLIENT_TEST_CLIENT_PATH="$PWD/$dir/udp-client" \
  UDP_CLIENT_TEST_SERVER_PATH="$PWD/$dir/udp-echo-server" \
  UDP_CLIENT_TEST_WRAPPER="$*" \
  UDP_CLIENT_TEST_SERVER_WRAPPER="$*" \
    ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error --timeout 300 \
      --label-exclude '^install_tests$'
}
