# Install rules and the Debian package ostrel-orvo (make package).

# The unit files come from the built runner, their one source.
set(UNITS ostrel-run-0.socket ostrel-run-0@.service ostrel-run-1.socket ostrel-run-1@.service
          ostrel-run-2.socket ostrel-run-2@.service ostrel-run-3.socket ostrel-run-3@.service)
list(TRANSFORM UNITS PREPEND ${CMAKE_BINARY_DIR}/units/ OUTPUT_VARIABLE UNIT_FILES)
add_custom_command(
  OUTPUT ${UNIT_FILES}
  COMMAND ${CMAKE_SOURCE_DIR}/packaging/split-units $<TARGET_FILE:ostrel-run-exec> ${CMAKE_BINARY_DIR}/units
  DEPENDS ostrel-run-exec ${CMAKE_SOURCE_DIR}/packaging/split-units
  COMMENT "Writing the unit files")

# Man pages and the changelog go in gzipped, without time stamps.
set(MAN_PAGES ostrel-run-exec.8 ostrel-run-check.1 ostrel-run-probe.1 ostrel-run-client.1)
set(GZIPPED)
foreach(page ${MAN_PAGES} changelog)
  if(page STREQUAL changelog)
    set(source ${CMAKE_SOURCE_DIR}/packaging/changelog)
  else()
    set(source ${CMAKE_SOURCE_DIR}/man/${page})
  endif()
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/gz/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz
    COMMAND gzip -9nc ${source} > ${CMAKE_BINARY_DIR}/gz/${page}.gz
    DEPENDS ${source})
  list(APPEND GZIPPED ${CMAKE_BINARY_DIR}/gz/${page}.gz)
endforeach()
add_custom_target(package_files ALL DEPENDS ${UNIT_FILES} ${GZIPPED})

install(TARGETS ostrel-run-exec ostrel-run-enter ostrel-run-probe RUNTIME DESTINATION libexec/ostrel-orvo)
# Both are for the members of the group ostrel as well as for root.
install(TARGETS ostrel-run-client ostrel-run-check RUNTIME DESTINATION bin)
install(FILES ${UNIT_FILES} DESTINATION lib/systemd/system)
install(FILES packaging/ostrel-orvo.sysusers DESTINATION lib/sysusers.d RENAME ostrel-orvo.conf)
install(FILES ${CMAKE_BINARY_DIR}/gz/ostrel-run-probe.1.gz ${CMAKE_BINARY_DIR}/gz/ostrel-run-client.1.gz
              ${CMAKE_BINARY_DIR}/gz/ostrel-run-check.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_BINARY_DIR}/gz/ostrel-run-exec.8.gz DESTINATION share/man/man8)
# The orvo-side library, for the system's python3.
install(DIRECTORY python/ostrel_orvo DESTINATION lib/python3/dist-packages FILES_MATCHING PATTERN "*.py" PATTERN "py.typed")
install(FILES packaging/copyright DESTINATION share/doc/ostrel-orvo)
install(FILES ${CMAKE_BINARY_DIR}/gz/changelog.gz DESTINATION share/doc/ostrel-orvo)
install(FILES python/ostrel_orvo/ostrel.py DESTINATION share/ostrel-orvo)
if(OSTREL_STATIC_RUNNER AND OSTREL_STATIC_PIE)
  set(OSTREL_RUNNER_LINTIAN "ostrel-orvo: shared-library-lacks-prerequisites [usr/libexec/ostrel-orvo/ostrel-run-exec]")
else()
  set(OSTREL_RUNNER_LINTIAN "ostrel-orvo: statically-linked-binary [usr/libexec/ostrel-orvo/ostrel-run-exec]")
endif()
configure_file(packaging/lintian-overrides ${CMAKE_BINARY_DIR}/lintian-overrides @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME ostrel-orvo)

# The static runner holds the C library and the C++ runtime, and the filter
# program that libseccomp made at build time.
if(OSTREL_STATIC_RUNNER)
  execute_process(
    COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version}), " libc6-dev libseccomp-dev libstdc++-12-dev
    OUTPUT_VARIABLE OSTREL_BUILT_USING COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ", $" "" OSTREL_BUILT_USING "${OSTREL_BUILT_USING}")
  configure_file(cmake/BuiltUsing.cmake.in ${CMAKE_BINARY_DIR}/BuiltUsing.cmake @ONLY)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/BuiltUsing.cmake)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME ostrel-orvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ostrel-orvo developers <ostrel-orvo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sandbox runner for untrusted programs, with a tool relay")
set(CPACK_PACKAGE_DESCRIPTION "ostrel-run-exec runs one untrusted program per connection under bubblewrap
with a seccomp allow list, streams its output back as frames, relays its
tool calls to the controlling daemon and ends with a result frame. Four
socket-activated systemd slots serve /run/ostrel-run-N.sock.

The package also holds the sandbox probe, a run client and a self-check
that verifies a host's sandbox against the policy.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap (>= 0.8), python3, systemd")
# ostrel_orvo reaches slots on other hosts through ssh.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssh-client")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
