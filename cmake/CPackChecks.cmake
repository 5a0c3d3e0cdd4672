# Read by cpack before it packs: the Debian package's unit and conffile paths
# hold only for a build configured with the prefix /usr.
if(NOT CPACK_TICKWORK_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "The package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
    "(this one has ${CPACK_TICKWORK_INSTALL_PREFIX})")
endif()
