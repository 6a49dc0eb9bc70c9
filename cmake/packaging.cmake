# Installation, the Debian package and the checks of both.
#
#   cmake --install <build> --prefix <prefix>
#     <prefix>/bin/tandrel
#     <prefix>/share/man/man8/tandrel.8.gz
#     <prefix>/share/doc/tandrel/{README.md.gz,copyright,changelog.gz}
#     <prefix>/share/doc/tandrel/example/{start.sh,work/config/...}
#     <prefix>/share/tandrel/{tandrel-alerts.yml,tandrel-alertmanager.yml}
#     <prefix>/lib/systemd/system/tandrel.service
#     <root>/etc/tandrel/{application.properties,start.sh}
#     <root>/var/lib/tandrel/start.sh -> <root>/etc/tandrel/start.sh
#     <root>/var/lib/tandrel/work/config -> <root>/etc/tandrel
#     <root>/var/lib/tandrel/work/log -> ../../../log/tandrel
#     <root>/var/log/tandrel/
#   where <root> is empty for the prefix /usr (the system's /etc and /var)
#   and <prefix> otherwise, as GNUInstallDirs places etc and var; the unit
#   names <prefix>/bin/tandrel and <root>/var/lib/tandrel/work.
#   cpack -G DEB --config <build>/CPackConfig.cmake
#     the same for the prefix /usr, as tandrel_<version>_<arch>.deb, with the
#     two files in /etc/tandrel as conffiles
#
# The same sources give the same package, byte for byte, whoever builds it:
# wherever the tree and the build lie, with make or Ninja, at any time, under
# any umask, on a host with or without Tandrel installed. The daemon's file
# names are made relative (CMakeLists.txt); every file and directory gets its
# mode from here, not from the umask or the checkout; the archives carry the
# time of the release (packaging/changelog) unless SOURCE_DATE_EPOCH says
# otherwise; and cmake/debFinish.cmake gives the package an Installed-Size
# that depends on its contents alone.

include(GNUInstallDirs)

set(TANDREL_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the install prefix")
set(TANDREL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/tandrel)

# The directories the installation makes get mode 0755, whatever the umask
# (file(INSTALL) would make a missing one with the umask's mode, and the
# package would carry it): first of all those of the rules below; the rest
# as the unit and the operator's files are installed.
set(TANDREL_INSTALL_DIRS [[
  # Makes directory $1 (under DESTDIR) and those of its parents that are
  # missing with mode 0755; directories that exist are left as they are.
  function(_tandrel_make_dir dir)
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    if(NOT IS_DIRECTORY "$ENV{DESTDIR}${dir}")
      get_filename_component(_parent "${dir}" DIRECTORY)
      if(NOT _parent STREQUAL dir)
        _tandrel_make_dir("${_parent}")
      endif()
      file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
      file(CHMOD "$ENV{DESTDIR}${dir}"
           DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                 GROUP_READ GROUP_EXECUTE WORLD_READ
                                 WORLD_EXECUTE)
    endif()
  endfunction()
  foreach(_dir "@CMAKE_INSTALL_BINDIR@" "@CMAKE_INSTALL_MANDIR@/man8"
               "@TANDREL_DOCDIR@/example" "@CMAKE_INSTALL_DATADIR@/tandrel")
    _tandrel_make_dir("${_dir}")
  endforeach()
]])
string(CONFIGURE "${TANDREL_INSTALL_DIRS}" TANDREL_INSTALL_DIRS @ONLY)
install(CODE "${TANDREL_INSTALL_DIRS}")

install(TARGETS tandrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page with the release's month and version on its title line
# (cmake/changelog.cmake): <build>/tandrel.8, for the package and the
# portable tarball.
configure_file(${PROJECT_SOURCE_DIR}/doc/tandrel.8 ${PROJECT_BINARY_DIR}/tandrel.8
               @ONLY)

# Debian keeps manual pages, changelogs and documents gzipped (the
# copyright file excepted); -n leaves the name and time out, so the same text
# gives the same bytes.
find_program(TANDREL_GZIP gzip REQUIRED)
set(TANDREL_GZIPPED)
foreach(_doc "${PROJECT_BINARY_DIR}/tandrel.8=tandrel.8.gz"
             "${PROJECT_SOURCE_DIR}/packaging/changelog=changelog.gz"
             "${PROJECT_SOURCE_DIR}/README.md=README.md.gz")
  string(REPLACE "=" ";" _doc "${_doc}")
  list(GET _doc 0 _source)
  list(GET _doc 1 _gz)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/${_gz}
    COMMAND ${TANDREL_GZIP} -9n -c ${_source} > ${PROJECT_BINARY_DIR}/${_gz}
    DEPENDS ${_source}
    COMMENT "Compressing ${_source}"
    VERBATIM)
  list(APPEND TANDREL_GZIPPED ${PROJECT_BINARY_DIR}/${_gz})
endforeach()
add_custom_target(tandrel_docs ALL DEPENDS ${TANDREL_GZIPPED})
install(FILES ${PROJECT_BINARY_DIR}/tandrel.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES ${PROJECT_BINARY_DIR}/README.md.gz
              ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${TANDREL_DOCDIR})
# Prometheus alerting rules for the metrics file, for an operator to copy
# into, or name in, Prometheus's rule_files, and an example Alertmanager
# configuration for them: files meant to be used as they are, so in the
# package's data directory, uncompressed, rather than among its documents.
# tests/metrics/alerts_test.yml is the rules' promtool test; tests/fleet/
# runs both in a real Prometheus and Alertmanager.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tandrel-alerts.yml
              ${PROJECT_SOURCE_DIR}/packaging/tandrel-alertmanager.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tandrel
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The example working directory for trying the daemon out, without the logs
# of any run made in it. Nothing outside it needs it. Its modes are given
# here: a checkout's follow the umask of whoever made it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/example/
        DESTINATION ${TANDREL_DOCDIR}/example
        OPTIONAL
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                              GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        REGEX "/example/work/log(/.*)?$" EXCLUDE
        PATTERN "*.sh"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The unit, the operator's files and the working directory name places that
# are only known at install time: the prefix may be given to cmake --install.
# The shipped unit names /usr/bin/tandrel and /var/lib/tandrel/work; the
# installed copy names the real places. DESTDIR (as CPack sets it) is honoured
# throughout.
set(TANDREL_INSTALL_SYSTEM [[
  set(_bindir "@CMAKE_INSTALL_BINDIR@")
  if(NOT IS_ABSOLUTE "${_bindir}")
    set(_bindir "${CMAKE_INSTALL_PREFIX}/${_bindir}")
  endif()
  set(_unitdir "@TANDREL_SYSTEMD_UNITDIR@")
  if(NOT IS_ABSOLUTE "${_unitdir}")
    set(_unitdir "${CMAKE_INSTALL_PREFIX}/${_unitdir}")
  endif()
  # /etc and /var belong to the system for the prefix /usr (or /), and lie
  # under the prefix otherwise.
  if(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(_root "")
  else()
    string(REGEX REPLACE "/+$" "" _root "${CMAKE_INSTALL_PREFIX}")
  endif()
  set(_etc "${_root}/etc/tandrel")
  set(_state "${_root}/var/lib/tandrel")
  set(_logs "${_root}/var/log/tandrel")
  set(_destdir "$ENV{DESTDIR}")

  # Their directories, with mode 0755 (_tandrel_make_dir, above).
  foreach(_dir "${_unitdir}" "${_etc}" "${_state}/work" "${_logs}")
    _tandrel_make_dir("${_dir}")
  endforeach()

  file(READ "@PROJECT_SOURCE_DIR@/packaging/tandrel.service" _unit)
  string(REPLACE "\nExecStart=/usr/bin/tandrel\n"
                 "\nExecStart=${_bindir}/tandrel\n" _unit "${_unit}")
  string(REPLACE "\nWorkingDirectory=/var/lib/tandrel/work\n"
                 "\nWorkingDirectory=${_state}/work\n" _unit "${_unit}")
  string(RANDOM LENGTH 12 _tag)
  set(_staged "@PROJECT_BINARY_DIR@/tandrel-unit-${_tag}/tandrel.service")
  file(WRITE "${_staged}" "${_unit}")
  file(INSTALL "${_staged}" DESTINATION "${_unitdir}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  get_filename_component(_stagedDir "${_staged}" DIRECTORY)
  file(REMOVE_RECURSE "${_stagedDir}")

  # The operator's files. A cmake --install over an edited file replaces it,
  # as it replaces every file it installs; the package keeps the edit.
  set(_src "@PROJECT_SOURCE_DIR@/packaging/etc/tandrel")
  file(INSTALL "${_src}/application.properties" DESTINATION "${_etc}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL "${_src}/start.sh" DESTINATION "${_etc}"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                   GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  # The working directory (made above): the daemon reads ./config/ and
  # writes ./log/, and its default start command runs ../start.sh.
  # Absolute into /etc, relative within /var (Debian's rule for links).
  foreach(_link "${_state}/start.sh=${_etc}/start.sh"
                "${_state}/work/config=${_etc}"
                "${_state}/work/log=../../../log/tandrel")
    string(REPLACE "=" ";" _link "${_link}")
    list(GET _link 0 _name)
    list(GET _link 1 _target)
    message(STATUS "Installing: ${_destdir}${_name} -> ${_target}")
    file(REMOVE "${_destdir}${_name}")
    file(CREATE_LINK "${_target}" "${_destdir}${_name}" SYMBOLIC)
  endforeach()
]])
string(CONFIGURE "${TANDREL_INSTALL_SYSTEM}" TANDREL_INSTALL_SYSTEM @ONLY)
install(CODE "${TANDREL_INSTALL_SYSTEM}")

# ---- Debian package ----
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tandrel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tandrel developers")
set(CPACK_PACKAGE_CONTACT "Tandrel developers <tandrel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "watchdog that keeps the norvane agent running")
# The description of both kinds of package (cmake/rpm.cmake), each adding
# what its install does; Debian's marks an empty line with a dot.
set(TANDREL_PACKAGE_DESCRIPTION
    "Tandrel runs beside the norvane agent (norvane-agent-release). Every 90
seconds it looks for the agent in the process table and, when it is missing,
runs a configured start command. It logs to the journal and to one file per
day in /var/log/tandrel, and deletes its log files after 30 days.

The start command runs /etc/tandrel/start.sh, which starts nothing until the
agent's start is written into it.")
string(REPLACE "\n\n" "\n.\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "${TANDREL_PACKAGE_DESCRIPTION} The systemd unit is not enabled on install.")
# The binary goes where the unit and the manual page say it is; DESTDIR
# staging keeps CMAKE_INSTALL_PREFIX at /usr while the package is assembled,
# so the installed unit names /usr/bin/tandrel and /var/lib/tandrel/work.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The probe runs ps, grep and awk through bash. bash and grep are essential,
# and awk is as good as essential (lintian rejects a dependency on it), so
# ps is the one to list. The libraries come from dpkg-shlibdeps, which reads
# the symbol versions the daemon imports. A daemon linked with packed
# relative relocations also needs a loader that applies them (glibc 2.36):
# the binary requires the version GLIBC_ABI_DT_RELR, which no symbol
# carries, so dpkg-shlibdeps does not see it. cmake/debDepends.cmake, run by
# cpack, merges the two into one libc6 clause (CPack's own SHLIBDEPS would
# only append its result to what is stated here, naming libc6 twice).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
# The metrics file (metricsFile in /etc/tandrel/application.properties) is
# meant for the node exporter's textfile directory; the rules in
# /usr/share/tandrel/tandrel-alerts.yml alert on it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus-node-exporter")
set(CPACK_TANDREL_LIBC6_AT_LEAST "")
if(TANDREL_LINKER_PACKS_RELATIVE_RELOCS AND TANDREL_PACK_RELOCS
   AND NOT TANDREL_LINK STREQUAL "static" AND NOT TANDREL_SANITIZE)
  set(CPACK_TANDREL_LIBC6_AT_LEAST "2.36")
endif()
# A cross build (cmake/aarch64-linux-gnu.cmake) makes the package of its
# target's architecture, with Depends from that architecture's C library.
set(CPACK_TANDREL_LIBRARY_DIRS "")
if(CMAKE_CROSSCOMPILING)
  find_program(TANDREL_DPKG_ARCHITECTURE dpkg-architecture REQUIRED)
  execute_process(
    COMMAND ${TANDREL_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE}
            -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_TANDREL_LIBRARY_DIRS "${TANDREL_SYSROOT}/lib")
endif()
set(CPACK_TANDREL_BINARY "${PROJECT_BINARY_DIR}/tandrel")
# The time the archives carry when SOURCE_DATE_EPOCH is not set: the release's
# (cmake/cpackProject.cmake).
set(CPACK_TANDREL_RELEASE_EPOCH "${TANDREL_RELEASE_EPOCH}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/cpackProject.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/debFinish.cmake")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(${CMAKE_CURRENT_LIST_DIR}/rpm.cmake)  # the RPM package: cpack -G RPM
include(CPack)

# ---- the check ----
# tests/packaging/check.sh builds the package and checks it: lintian, its
# life under dpkg in scratch roots, the install tree, runs of the installed
# daemon (one until its first check, 90 s after start, in the background
# while the rest goes on), the manual page, the unit and the documents.
if(BUILD_TESTING)
  add_test(NAME packaging.check
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/check.sh
                   ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  # Waits 90 s for the daemon's first check, and runs lintian and dpkg
  # several times, on a machine that may be busy.
  set_tests_properties(packaging.check PROPERTIES TIMEOUT 900 LABELS "packaging;slow")
endif()
