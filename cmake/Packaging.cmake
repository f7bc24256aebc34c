# What `cmake --install` puts where, and the Debian package CPack makes of it
# (scripts/package.sh runs cpack in build/default). The version is the one of
# project() in CMakeLists.txt.
#
#   /usr/bin/pallun                          the program
#   /lib/systemd/system/pallun-serve.service examples/pallun-serve.service
#   /etc/pallun/serve.conf                   packaging/serve.conf (a conffile)
#   /usr/share/man/man1/pallun*.1.gz         from --help by help2man
#   /usr/share/doc/pallun/                   copyright, changelog, examples/

include(GNUInstallDirs)

install(TARGETS pallun RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Absolute: these places do not move with the prefix (CPack stages them, see
# CPACK_SET_DESTDIR below).
install(FILES examples/pallun-serve.service DESTINATION /lib/systemd/system)
install(FILES packaging/serve.conf DESTINATION /etc/pallun)
set(PALLUN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/pallun)
install(FILES examples/nginx.conf examples/nginx-several-hosts.conf examples/pallun-serve.service packaging/serve.conf
  DESTINATION ${PALLUN_DOC_DIR}/examples)
install(FILES packaging/debian/copyright DESTINATION ${PALLUN_DOC_DIR})

# The Debian changelog of this native package: one entry for the version,
# dated by the last commit (so that the same commit gives the same package).
execute_process(COMMAND git log -1 --format=%aD
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE PALLUN_CHANGELOG_DATE
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
if(git_failed OR NOT PALLUN_CHANGELOG_DATE)
  string(TIMESTAMP PALLUN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(PALLUN_MAINTAINER "PallunUP maintainers <maintainers@users.noreply.c-seed-c8e96291.example>")
set(PALLUN_PACKAGING_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(packaging/debian/changelog.in ${PALLUN_PACKAGING_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${PALLUN_PACKAGING_DIR}/changelog.gz
  COMMAND gzip -9nf -k ${PALLUN_PACKAGING_DIR}/changelog
  DEPENDS ${PALLUN_PACKAGING_DIR}/changelog VERBATIM)
add_custom_target(pallun_changelog ALL DEPENDS ${PALLUN_PACKAGING_DIR}/changelog.gz)
install(FILES ${PALLUN_PACKAGING_DIR}/changelog.gz DESTINATION ${PALLUN_DOC_DIR})

# The man pages, from the program's own --help by help2man (with the sections
# --help lacks from packaging/man/*.h2m). Without help2man they are left out
# and said so; scripts/package.sh installs it first.
find_program(PALLUN_HELP2MAN help2man)
if(PALLUN_HELP2MAN)
  set(man_out ${PALLUN_PACKAGING_DIR}/man)
  set(man_pages)
  foreach(page pallun pallun-serve pallun-page)
    add_custom_command(OUTPUT ${man_out}/${page}.1.gz
      COMMAND ${CMAKE_COMMAND} -DPAGE=${page} -DPALLUN=$<TARGET_FILE:pallun> -DOUT=${man_out}
        -DHELP2MAN=${PALLUN_HELP2MAN} -DVERSION=${PROJECT_VERSION} -DINCLUDE=${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/${page}.h2m
        -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/man_page.cmake
      DEPENDS pallun ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/${page}.h2m ${CMAKE_CURRENT_SOURCE_DIR}/cmake/man_page.cmake
      COMMENT "Writing the man page ${page}(1)" VERBATIM)
    list(APPEND man_pages ${man_out}/${page}.1.gz)
  endforeach()
  add_custom_target(pallun_man ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no man pages (Debian: help2man)")
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pallun)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PALLUN_MAINTAINER}")
# Staged with DESTDIR (the unit and the settings have absolute places), the
# rest under /usr whatever the build's CMAKE_INSTALL_PREFIX.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://upload.example.org/pallun")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file-upload component for multipart/form-data posts")
# CPack puts the summary first and indents the lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "PallunUP parses an HTML form posted as multipart/form-data, checks every
file against the allowed extensions and a size limit, parks accepted files
in a temporary folder and copies them into an upload folder on request.

This package holds the Linux program pallun: the page runner (pallun page)
and the upload web host (pallun serve), with a sandboxed systemd service,
pallun-serve, that reads /etc/pallun/serve.conf and keeps its files in
/var/lib/pallun.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
