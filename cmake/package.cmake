# The Debian package that cpack makes in the build folder from the files that
# the install rules (cmake/install.cmake) put in place: its control fields,
# and what keeps it the same from build to build.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME udp-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Whoever builds the package names themselves here; the default is the
# project's placeholder contact, as in packaging/changelog and
# packaging/copyright, and its host is one that lintian takes for real.
set(UDP_CLIENT_MAINTAINER "udp-client maintainers <maintainers@example.org>" CACHE STRING
  "The Debian package's Maintainer field: NAME <ADDRESS>")
set(CPACK_PACKAGE_CONTACT "${UDP_CLIENT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The long description as control files want it: lines of under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "udp-client sends every line typed on the console to a UDP server on IPv4"
  "as one datagram, prints every datagram that comes back, traces each"
  "transfer with its port and follows a server that answers from a port of"
  "its own. The package also holds udp-echo-server, a session-style echo"
  "service for trying the client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are those of the executables as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's time comes from the Debian changelog, when the builder names
# none (cmake/cpack_project_config.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project_config.cmake)
set(CPACK_UDP_CLIENT_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
# Its folders have the same modes whatever the builder's umask.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_folder_modes.cmake)
include(CPack)
