# What "cmake --install" puts in place and what "cpack -G DEB" packs.
include(GNUInstallDirs)
install(TARGETS scrap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian ships manual pages compressed; -n keeps the name and time out of the
# archive, so the same page always packs to the same bytes.
set(man_page ${PROJECT_BINARY_DIR}/scrap.1.gz)
add_custom_command(OUTPUT ${man_page}
                   COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/doc/scrap.1 > ${man_page}
                   DEPENDS ${PROJECT_SOURCE_DIR}/doc/scrap.1)
add_custom_target(man_page ALL DEPENDS ${man_page})
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Maintainer field and the changelog's signature. Debian's own tools take
# the packager from DEBFULLNAME and DEBEMAIL; without those, the git identity
# of this tree stands in, or, where none is set (a fresh machine), the author
# of the tree's newest commit. A packager sets the value with
# -DSCRAP_MAINTAINER="Name <address>".
if(DEFINED ENV{DEBEMAIL})
  set(maintainer_name "$ENV{DEBFULLNAME}")
  set(maintainer_address "$ENV{DEBEMAIL}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    foreach(key name email)
      execute_process(COMMAND ${GIT_EXECUTABLE} config user.${key}
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE git_${key} OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
    endforeach()
    if(NOT git_name OR NOT git_email)
      foreach(key name email)
        string(SUBSTRING ${key} 0 1 letter)
        execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%a${letter}
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE git_${key} OUTPUT_STRIP_TRAILING_WHITESPACE
                        ERROR_QUIET)
      endforeach()
    endif()
    set(maintainer_name "${git_name}")
    set(maintainer_address "${git_email}")
  endif()
endif()
set(default_maintainer "")
if(maintainer_name AND maintainer_address)
  set(default_maintainer "${maintainer_name} <${maintainer_address}>")
endif()
set(SCRAP_MAINTAINER "${default_maintainer}" CACHE STRING
    "The Debian package's Maintainer, as \"Name <address>\"")
if(NOT SCRAP_MAINTAINER)
  message(WARNING "No maintainer for the Debian package: cpack -G DEB needs "
                  "-DSCRAP_MAINTAINER=\"Name <address>\"")
endif()

# Debian's documentation files: the licence in the machine-readable copyright
# form, the package's changelog and the reasons for the checker's overrides.
# None is needed to run the program, so only the package gets them.
set(debian_files ${PROJECT_BINARY_DIR}/debian)
set(SCRAP_DEBIAN_VERSION ${PROJECT_VERSION}-1)
# The release's date, fixed so that the same sources pack to the same bytes.
set(SCRAP_RELEASE_DATE "Mon, 04 Jan 2027 12:00:00 +0000")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
# The copyright form's licence text: the permission and the disclaimer,
# indented one blank, with " ." for an empty line.
string(FIND "${license}" "Permission is hereby granted" permission_at)
string(SUBSTRING "${license}" ${permission_at} -1 license)
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " SCRAP_LICENSE_TEXT " ${license}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${debian_files}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${debian_files}/changelog.Debian
               @ONLY)
set(changelog ${debian_files}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
                   COMMAND gzip -9 -n -c ${debian_files}/changelog.Debian > ${changelog}
                   DEPENDS ${debian_files}/changelog.Debian)
add_custom_target(debian_changelog ALL DEPENDS ${changelog})
install(FILES ${debian_files}/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME scrap
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME scrap)
set(CPACK_PACKAGE_CONTACT "${SCRAP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "interactive command-line page scraper")
set(CPACK_PACKAGE_DESCRIPTION
    "Asks for a URL, downloads the page over HTTP/1.1 or TLS, reads it with a
forgiving HTML reader and prints the links its built-in descriptor harvests,
with a trace of the matching.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build packs for the machine it builds for, not the one it runs on.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# OpenSSL is opened with dlopen at run time, so the shared-library scan above
# cannot see it; without libssl3 the program stops before its prompt.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libssl3)
# The system CA bundle is what https pages are verified against.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# The program and Debian's files, in one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
include(CPack)
