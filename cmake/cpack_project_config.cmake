# Read by cpack as it makes a package (CPACK_PROJECT_CONFIG_FILE). Every
# file, archive member and header of the package carries the time
# SOURCE_DATE_EPOCH, which CPack's DEB generator honours. Where whoever
# builds the package has not set it (dpkg-buildpackage does), it is the date
# of the Debian changelog's newest entry, as dpkg-buildpackage takes it, so
# that the same source gives the same package whenever it is made.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(UDP_CLIENT_PARSECHANGELOG dpkg-parsechangelog)
  if(NOT UDP_CLIENT_PARSECHANGELOG)
    message(FATAL_ERROR "the package's time is the date of ${CPACK_UDP_CLIENT_CHANGELOG}, which "
      "dpkg-parsechangelog reads (apt-get install dpkg-dev); or set SOURCE_DATE_EPOCH")
  endif()
  execute_process(COMMAND "${UDP_CLIENT_PARSECHANGELOG}" -l "${CPACK_UDP_CLIENT_CHANGELOG}" -S Timestamp
    OUTPUT_VARIABLE timestamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} "${timestamp}")
endif()
