# Cross-builds for Linux on s390x (IBM Z: 64-bit, big-endian) with Debian's
# g++-s390x-linux-gnu. The programs run on another machine under
# `qemu-s390x -L /usr/s390x-linux-gnu`, which finds the target's C library
# there; tests stay with the build machine, so configure with
# -DBUILD_TESTING=OFF.
#
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake -DBUILD_TESTING=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_OBJCOPY s390x-linux-gnu-objcopy)

# Libraries and headers come from the target's tree only; programs that the
# build runs (gzip for the manual pages) from the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
