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

# The Debian changelog has one entry per version of CHANGELOG.md, newest
# first, their "- " items turned into Debian's "  * " ones. The version
# being made is dated like the manual page; a released one by its heading,
# "## 1.0.0 (2026-12-22)".
function(tickwork_debian_date iso out)  # YYYY-MM-DD -> "Tue, 22 Dec 2026"
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" _ "${iso}")
  set(y ${CMAKE_MATCH_1})
  math(EXPR m "${CMAKE_MATCH_2}")  # drops a leading zero
  math(EXPR d "${CMAKE_MATCH_3}")
  # Sakamoto's weekday: 0 is Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR i "${m} - 1")
  list(GET offsets ${i} offset)
  math(EXPR w "(${y} + ${y}/4 - ${y}/100 + ${y}/400 + ${offset} + ${d}) % 7")
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${w} day)
  list(GET months ${i} month)
  if(d LESS 10)
    set(d "0${d}")
  endif()
  string(REGEX MATCH "^[0-9]+" year "${iso}")
  set(${out} "${day}, ${d} ${month} ${year}" PARENT_SCOPE)
endfunction()

file(READ CHANGELOG.md changelog_text)
set(TICKWORK_DEBIAN_CHANGELOG "")
set(found_project_version FALSE)
# Entry by entry, not as a list: the items hold semicolons.
set(rest "${changelog_text}")
while(TRUE)
  string(REGEX MATCH "\n## [^\n]*\n+(([^#\n][^\n]*)?\n)*" entry "${rest}")
  if(entry STREQUAL "")
    break()
  endif()
  string(FIND "${rest}" "${entry}" entry_start)
  string(LENGTH "${entry}" entry_length)
  math(EXPR entry_end "${entry_start} + ${entry_length}")
  string(SUBSTRING "${rest}" ${entry_end} -1 rest)
  set(rest "\n${rest}")  # the match took the newline before the next heading
  string(REGEX MATCH "^\n## ([0-9][0-9.]*)( \\(([0-9-]+)\\))?" _ "${entry}")
  set(entry_version ${CMAKE_MATCH_1})
  set(entry_date ${CMAKE_MATCH_3})
  if(entry_version STREQUAL "")
    continue()
  endif()
  if(entry_version STREQUAL PROJECT_VERSION)
    set(found_project_version TRUE)
    set(TICKWORK_ENTRY_DATE ${TICKWORK_CHANGELOG_DATE})
  elseif(entry_date STREQUAL "")
    message(WARNING "CHANGELOG.md: ${entry_version} has no release date")
    continue()
  else()
    tickwork_debian_date(${entry_date} day)
    set(TICKWORK_ENTRY_DATE "${day} 00:00:00 +0000")
  endif()
  string(REGEX REPLACE "^\n## [^\n]*\n+" "" items "${entry}")
  string(REGEX REPLACE "\n+$" "\n" items "${items}")
  string(REGEX REPLACE "(^|\n)- " "\\1  * " items "${items}")
  string(REGEX REPLACE "\n  ([^ *])" "\n    \\1" TICKWORK_CHANGES "${items}")
  set(TICKWORK_ENTRY_VERSION ${entry_version})
  file(READ cmake/debian/changelog.in stanza)
  string(CONFIGURE "${stanza}" stanza @ONLY)
  if(NOT TICKWORK_DEBIAN_CHANGELOG STREQUAL "")
    string(APPEND TICKWORK_DEBIAN_CHANGELOG "\n")
  endif()
  string(APPEND TICKWORK_DEBIAN_CHANGELOG "${stanza}")
endwhile()
if(NOT found_project_version)
  message(WARNING "CHANGELOG.md has no entry for ${PROJECT_VERSION}")
endif()
set(changelog_dir ${CMAKE_CURRENT_BINARY_DIR}/changelog)
file(WRITE ${changelog_dir}/changelog.new "${TICKWORK_DEBIAN_CHANGELOG}")
configure_file(${changelog_dir}/changelog.new ${changelog_dir}/changelog COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             CHANGELOG.md cmake/debian/changelog.in)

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
# The libraries opened at their first use (src/*_loader.cpp) are not seen
# by dpkg-shlibdeps, so they are named here, with the versions that the
# libraries' symbols files give for the functions the loaders find (raise
# them with a newer function). SQLite holds the default ledger and
# libsystemd the handshake of the unit we ship, so both are needed by the
# usual installation; CPack adds them to the computed Depends.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-0 (>= 3.12.0), libsystemd0")
# libpq is opened only for a PostgreSQL ledger (a fleet) and libmicrohttpd
# only for --http, which most installations do not use: apt installs them
# with the package by default, and a minimal system (--no-install-recommends,
# a container) goes without them and the libraries they pull in (TLS,
# Kerberos, LDAP); using either there says which package is missing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpq5, libmicrohttpd12 (>= 0.9.75-2)")
# The maintainer scripts: the user, and the unit told to systemd (reloaded
# on every change, restarted on an upgrade if it runs, stopped on removal,
# never enabled or started by the package).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The files above live under /usr and /etc only when the build's prefix is
# /usr; cpack refuses any other (cmake/CPackChecks.cmake).
set(CPACK_TICKWORK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CPackChecks.cmake)

include(CPack)
