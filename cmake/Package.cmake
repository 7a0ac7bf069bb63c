# The release number, `quillet --version`, and the Debian package: `cmake --build BUILD --target package`
# writes quillet_<version>_amd64.deb with the binary, its systemd unit and a note for the administrator.

# Only this one file sees the version, so a new release does not recompile the rest.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/app/version.cpp PROPERTIES
                            COMPILE_DEFINITIONS "QUILLET_VERSION=\"${PROJECT_VERSION}\"")

include(GNUInstallDirs)
install(TARGETS quillet RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillet.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.Debian DESTINATION share/doc/quillet)
# The manual page, compressed as Debian keeps them.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/quillet.1.gz
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/quillet.1 > ${CMAKE_BINARY_DIR}/quillet.1.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/quillet.1)
add_custom_target(manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/quillet.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/quillet.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quillet maintainers <quillet@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share files and short texts by pickup code")
set(CPACK_PACKAGE_DESCRIPTION
    "A self-hosted web service for passing files and short texts between people without accounts. A sender\n\
posts a text or uploads a file and gets a five-character pickup code; a receiver types the code and gets\n\
the text or a download link.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quillet_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the binary's shared libraries (dpkg-shlibdeps), so apt pulls exactly what it needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# quillet send and get check a server's TLS certificate against the system's certificate authorities.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
