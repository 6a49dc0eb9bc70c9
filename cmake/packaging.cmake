# Installation, the Debian package and the check of both.
#
#   cmake --install <build> --prefix <prefix>
#     <prefix>/bin/tandrel
#     <prefix>/share/man/man8/tandrel.8.gz
#     <prefix>/share/doc/tandrel/README.md
#     <prefix>/share/doc/tandrel/example/{start.sh,work/config/...}
#     <prefix>/lib/systemd/system/tandrel.service  (ExecStart=<prefix>/bin/tandrel)
#   cpack -G DEB --config <build>/CPackConfig.cmake
#     the same under /usr, as tandrel_1.3_<arch>.deb

include(GNUInstallDirs)

set(TANDREL_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the install prefix")

install(TARGETS tandrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian keeps manual pages gzipped; -n leaves the name and time out, so the
# same page gives the same bytes.
find_program(TANDREL_GZIP gzip REQUIRED)
set(TANDREL_MANPAGE_GZ ${PROJECT_BINARY_DIR}/tandrel.8.gz)
add_custom_command(
  OUTPUT ${TANDREL_MANPAGE_GZ}
  COMMAND ${TANDREL_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/doc/tandrel.8
          > ${TANDREL_MANPAGE_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/tandrel.8
  COMMENT "Compressing the manual page tandrel(8)"
  VERBATIM)
add_custom_target(tandrel_manpage ALL DEPENDS ${TANDREL_MANPAGE_GZ})
install(FILES ${TANDREL_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(TANDREL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/tandrel)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TANDREL_DOCDIR})
# The example working directory, without the logs of any run made in it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/example/
        DESTINATION ${TANDREL_DOCDIR}/example
        USE_SOURCE_PERMISSIONS OPTIONAL
        REGEX "/example/work/log(/.*)?$" EXCLUDE)

# The unit names the binary by its full path, which is only known at install
# time: /usr/bin in the package, whatever --prefix says otherwise. The shipped
# file names /usr/bin/tandrel; the installed copy names the real place.
set(TANDREL_INSTALL_UNIT [[
  set(_bindir "@CMAKE_INSTALL_BINDIR@")
  if(NOT IS_ABSOLUTE "${_bindir}")
    set(_bindir "${CMAKE_INSTALL_PREFIX}/${_bindir}")
  endif()
  set(_unitdir "@TANDREL_SYSTEMD_UNITDIR@")
  if(NOT IS_ABSOLUTE "${_unitdir}")
    set(_unitdir "${CMAKE_INSTALL_PREFIX}/${_unitdir}")
  endif()
  file(READ "@PROJECT_SOURCE_DIR@/packaging/tandrel.service" _unit)
  string(REPLACE "\nExecStart=/usr/bin/tandrel\n"
                 "\nExecStart=${_bindir}/tandrel\n" _unit "${_unit}")
  string(RANDOM LENGTH 12 _tag)
  set(_staged "@PROJECT_BINARY_DIR@/tandrel-unit-${_tag}/tandrel.service")
  file(WRITE "${_staged}" "${_unit}")
  file(INSTALL "${_staged}" DESTINATION "${_unitdir}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  get_filename_component(_stagedDir "${_staged}" DIRECTORY)
  file(REMOVE_RECURSE "${_stagedDir}")
]])
string(CONFIGURE "${TANDREL_INSTALL_UNIT}" TANDREL_INSTALL_UNIT @ONLY)
install(CODE "${TANDREL_INSTALL_UNIT}")

# ---- Debian package ----
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tandrel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tandrel developers")
set(CPACK_PACKAGE_CONTACT "Tandrel developers <tandrel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "watchdog that keeps the norvane agent running")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tandrel runs beside the norvane agent (norvane-agent-release). Every 90
seconds it looks for the agent in the process table and, when it is missing,
runs a configured start command. It logs to the journal and to one file per
day in its working directory, and deletes its log files after 30 days.
.
A systemd unit, a manual page and an example working directory are included.")
# The binary goes where the unit and the manual page say it is; DESTDIR
# staging keeps CMAKE_INSTALL_PREFIX at /usr while the package is assembled,
# so the installed unit names /usr/bin/tandrel.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The probe runs ps, grep and awk through bash; grep is essential and always
# there. The C and C++ libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bash, procps, mawk | gawk | original-awk")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# ---- the check ----
if(BUILD_TESTING)
  add_test(NAME packaging.check
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/check.sh
                   ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  # Building the package and two smoke runs of the daemon take a while on a
  # busy machine.
  set_tests_properties(packaging.check PROPERTIES TIMEOUT 900)
endif()
