# Install rules and the Debian package (cpack -G DEB in the build directory).
include(GNUInstallDirs)

install(TARGETS tickwork RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(TICKWORK_PACKAGE_MAINTAINER
    "tickwork maintainers <maintainers@users.noreply.c-seed-3c23ea82.example>"
    CACHE STRING "Maintainer field of the Debian package")

# The release date of the manual page and the changelog: SOURCE_DATE_EPOCH
# when the builder sets it (reproducible builds), else the last commit,
# else now. string(TIMESTAMP) reads SOURCE_DATE_EPOCH itself.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      OUTPUT_VARIABLE commit_epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
  if(commit_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_epoch})
    set(epoch_from_git TRUE)
  endif()
endif()
string(TIMESTAMP TICKWORK_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP TICKWORK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(epoch_from_git)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()

# Debian ships manual pages and changelogs compressed with gzip -9n (-n
# keeps the name and time stamp out of the header, so the package builds
# reproducibly); dpkg and CPack leave that to the package.
set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
configure_file(man/tickwork.1.in ${man_dir}/tickwork.1 @ONLY)

# The changelog's entry for this version is the one in CHANGELOG.md, its
# "- " items turned into Debian's "  * " ones.
file(READ CHANGELOG.md changelog_text)
string(REGEX MATCH "\n## ${PROJECT_VERSION}[^\n]*\n+(([^#][^\n]*)?\n)*"
       changelog_entry "${changelog_text}")
if(changelog_entry STREQUAL "")
  message(WARNING "CHANGELOG.md has no entry for ${PROJECT_VERSION}")
  set(changelog_entry "- Version ${PROJECT_VERSION}.\n")
endif()
string(REGEX REPLACE "^\n## [^\n]*\n+" "" changelog_entry
       "${changelog_entry}")
string(REGEX REPLACE "\n+$" "\n" changelog_entry "${changelog_entry}")
string(REGEX REPLACE "(^|\n)- " "\\1  * " changelog_entry
       "${changelog_entry}")
string(REGEX REPLACE "\n  ([^ *])" "\n    \\1" TICKWORK_CHANGES
       "${changelog_entry}")
set(changelog_dir ${CMAKE_CURRENT_BINARY_DIR}/changelog)
configure_file(cmake/debian/changelog.in ${changelog_dir}/changelog @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS CHANGELOG.md)

find_program(TICKWORK_GZIP gzip)
if(TICKWORK_GZIP)
  add_custom_command(
    OUTPUT ${man_dir}/tickwork.1.gz ${changelog_dir}/changelog.gz
    COMMAND ${TICKWORK_GZIP} -9nkf ${man_dir}/tickwork.1
    COMMAND ${TICKWORK_GZIP} -9nkf ${changelog_dir}/changelog
    DEPENDS ${man_dir}/tickwork.1 ${changelog_dir}/changelog
    COMMENT "Compressing the manual page and the changelog"
    VERBATIM)
  add_custom_target(tickwork_docs ALL
    DEPENDS ${man_dir}/tickwork.1.gz ${changelog_dir}/changelog.gz)
  install(FILES ${man_dir}/tickwork.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${changelog_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${man_dir}/tickwork.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${changelog_dir}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The examples are documentation: nothing reads them at run time, so they go
# where Debian keeps such files, under the package's doc directory. That
# directory mirrors the source tree (jobs.example.json beside examples/), so
# the jobs file finds its examples/scripts/*.lua when run from there or from
# a copy of it.
install(FILES jobs.example.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples/scripts/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/scripts
        FILES_MATCHING PATTERN "*.lua")

# The service: the unit where systemd looks for it (not enabled), its user
# through sysusers.d, and an empty jobs file that the unit reads, kept as a
# conffile. The unit names /usr/bin/tickwork and /etc/tickwork/jobs.json, so
# these fit an install to /usr (the package's prefix).
install(FILES examples/tickwork.service
        DESTINATION lib/systemd/system)
install(FILES cmake/debian/tickwork.sysusers
        DESTINATION lib/sysusers.d
        RENAME tickwork.conf)
install(FILES cmake/debian/jobs.json
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tickwork)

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
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The files above live under /usr and /etc only when the build's prefix is
# /usr; cpack refuses any other (cmake/CPackChecks.cmake).
set(CPACK_TICKWORK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CPackChecks.cmake)

include(CPack)
