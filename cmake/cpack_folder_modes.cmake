# Run by cpack once it has installed the package's files into its staging
# folder and before it archives them (CPACK_PRE_BUILD_SCRIPTS). The folders
# that the install made there carry the builder's umask, and the archive
# keeps their modes; so each is made rwxr-xr-x, the same whoever builds the
# package (under umask 077, /usr itself would be root's alone on every
# machine that installs it, and lintian refuses such folders). The modes of
# the .deb's own three members, which cpack writes after this script, still
# follow its umask.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
