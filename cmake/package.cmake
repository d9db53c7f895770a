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

set(CPACK_PACKAGE_NAME scrap)
set(CPACK_PACKAGE_CONTACT "scrap developers <scrap@localhost>")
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
include(CPack)
