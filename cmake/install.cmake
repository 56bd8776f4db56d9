# What `cmake --install BUILD --prefix DIR` puts in place, as any Unix tool
# is installed: both executables in bin, their manual pages in share/man/man1,
# the documentation and the try script in share/doc/udp-client. The Debian
# package (cmake/package.cmake) holds the same files, under /usr.
include(GNUInstallDirs)
install(TARGETS udp-client udp-echo-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Debian's changelog and machine-readable copyright go with the package's
# documentation; the licence itself is in LICENSE. README.md and
# CHANGELOG.md keep their names: changelog.gz is Debian's own.
install(FILES packaging/copyright README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The script that tries the client against the echo server, both found on PATH.
install(PROGRAMS examples/try-udp-client DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME udp-client)
set(manual_pages man/udp-client.1 man/udp-echo-server.1)
find_program(GZIP_PROGRAM gzip)
if(GZIP_PROGRAM)
  # Compressed, as Debian ships manual pages and changelogs; -n keeps the
  # archive the same from build to build.
  foreach(file IN LISTS manual_pages ITEMS packaging/changelog)
    get_filename_component(name ${file} NAME)
    set(compressed ${PROJECT_BINARY_DIR}/compressed/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/compressed
      COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/${file} > ${compressed}
      DEPENDS ${file}
      VERBATIM)
    list(APPEND compressed_files ${compressed})
  endforeach()
  add_custom_target(manual_pages ALL DEPENDS ${compressed_files})
  list(FILTER compressed_files INCLUDE REGEX "[.]1[.]gz$")
  install(FILES ${compressed_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/compressed/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
# The compilers' version notes (.comment) tell a user nothing; a stripped
# install, as cpack makes for the package, leaves them out as Debian's
# packages do.
if(CMAKE_OBJCOPY)
  install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program udp-client udp-echo-server)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
endif()
