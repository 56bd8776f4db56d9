# The same bytes from the same source in any folder. The compiler writes the
# folders of the sources and of the build into the debug information, and
# the GNU build-id that the linker puts in each program, which a stripped
# program keeps, is a hash over it; so each of the two folders is written as
# ".", as dpkg-buildflags' fixfilepath does for Debian's own packages. A
# debugger then finds the sources from the source folder. A compiler without
# the option (GCC before 8) builds as before.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-ffile-prefix-map=old=new UDP_CLIENT_FILE_PREFIX_MAP)
if(UDP_CLIENT_FILE_PREFIX_MAP)
  target_compile_options(udp_client_build_flags INTERFACE
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()
