# The hardening that Debian builds its packages with, on by default, as
# options of the udp_client_build_flags target:
# position-independent executables, a stack protector, fortified C library
# calls where the build optimises, and relocations that are read-only and
# bound at start. A flag that the compiler or linker refuses is left out, and
# so is one that the flags given to CMake (CXXFLAGS and LDFLAGS as
# dpkg-buildflags exports them, say) already set, so nothing is doubled.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

option(UDP_CLIENT_HARDEN "Build with Debian's hardening flags" ON)
if(NOT UDP_CLIENT_HARDEN)
  return()
endif()

# Every object ends up in an executable (the library is a static one), so all
# compile with -fPIE: the -fPIC that CMake gives a library would keep the
# line reader's calls from being inlined.
check_cxx_compiler_flag(-fPIE UDP_CLIENT_COMPILE_PIE)
set(CMAKE_REQUIRED_FLAGS -fPIE)
check_linker_flag(CXX -pie UDP_CLIENT_LINK_PIE)
unset(CMAKE_REQUIRED_FLAGS)
if(UDP_CLIENT_COMPILE_PIE AND UDP_CLIENT_LINK_PIE)
  target_compile_options(udp_client_build_flags INTERFACE -fPIE)
  target_link_options(udp_client_build_flags INTERFACE -pie)
endif()

if(NOT CMAKE_CXX_FLAGS MATCHES "stack-protector")
  check_cxx_compiler_flag(-fstack-protector-strong UDP_CLIENT_STACK_PROTECTOR)
  if(UDP_CLIENT_STACK_PROTECTOR)
    target_compile_options(udp_client_build_flags INTERFACE -fstack-protector-strong)
  endif()
endif()

# The C library checks its calls only in optimised code, and some compilers
# define _FORTIFY_SOURCE there themselves; defining it again would warn. The
# sanitizers check the same calls better on their own.
if(NOT UDP_CLIENT_SANITIZE)
  set(CMAKE_REQUIRED_FLAGS -O2)
  check_cxx_source_compiles([[
#ifdef _FORTIFY_SOURCE
#error _FORTIFY_SOURCE is defined already
#endif
int main() { return 0; }
]] UDP_CLIENT_FORTIFY_UNSET)
  unset(CMAKE_REQUIRED_FLAGS)
  if(UDP_CLIENT_FORTIFY_UNSET)
    target_compile_options(udp_client_build_flags INTERFACE
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  endif()
endif()

foreach(keyword IN ITEMS relro now)
  if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-z,${keyword}")
    check_linker_flag(CXX "LINKER:-z,${keyword}" UDP_CLIENT_LINKER_Z_${keyword})
    if(UDP_CLIENT_LINKER_Z_${keyword})
      target_link_options(udp_client_build_flags INTERFACE "LINKER:-z,${keyword}")
    endif()
  endif()
endforeach()
