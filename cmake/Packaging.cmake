# Install rules and the Debian package (cpack -G DEB in the build directory).
include(GNUInstallDirs)

install(TARGETS tickwork RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian ships manual pages compressed with gzip -9n (-n keeps the name and
# time stamp out of the header, so the package builds reproducibly); dpkg
# and CPack leave that to the package.
set(TICKWORK_MAN_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/man/tickwork.1)
find_program(TICKWORK_GZIP gzip)
if(TICKWORK_GZIP)
  set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
  add_custom_command(
    OUTPUT ${man_dir}/tickwork.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${TICKWORK_MAN_PAGE} ${man_dir}/tickwork.1
    COMMAND ${TICKWORK_GZIP} -9nf ${man_dir}/tickwork.1
    DEPENDS ${TICKWORK_MAN_PAGE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(tickwork_man ALL DEPENDS ${man_dir}/tickwork.1.gz)
  install(FILES ${man_dir}/tickwork.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${TICKWORK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The examples are documentation: nothing reads them at run time, so they go
# where Debian keeps such files, under the package's doc directory. That
# directory mirrors the source tree (jobs.example.json beside examples/), so
# the jobs file finds its examples/scripts/*.lua when run from there or from
# a copy of it.
install(FILES jobs.example.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples/scripts/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/scripts
        FILES_MATCHING PATTERN "*.lua")
# An example only: installing it under /lib/systemd/system would make it a
# unit of the system, which needs the user it names to exist first.
install(FILES examples/tickwork.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(TICKWORK_PACKAGE_MAINTAINER
    "tickwork maintainers <maintainers@users.noreply.c-seed-3c23ea82.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tickwork)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TICKWORK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "run Lua scripts on cron schedules with one-second resolution")
# CPack indents each line of the long description for the control file and
# does not wrap it, so the lines are kept short here.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "tickwork is a console scheduler that runs Lua 5.4 job scripts on cron\n"
  "schedules with one-second resolution. Jobs come from a JSON file: each\n"
  "has a name, a cron expression of six or seven fields (seconds first, an\n"
  "optional year last, with the L, W and # forms), a script and an enabled\n"
  "flag. All scripts run in one embedded interpreter with a small API for\n"
  "logging. Messages go to the console and to a log file rotated by size.\n"
  "\n"
  "Besides the scheduler, tickwork lists and validates the jobs file and\n"
  "runs one job, or every due job, once.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TICKWORK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends is computed from the binary's shared libraries (libc6, libstdc++6,
# liblua5.4-0 ...) by dpkg-shlibdeps, so it matches what was linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
