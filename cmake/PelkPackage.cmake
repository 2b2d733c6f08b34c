# Installation and the Debian package (scripts/build-deb.sh): both programs, the templates and
# static files, the packaged unit with its sysusers.d and tmpfiles.d entries, the settings and
# variables files under /etc/pelk-server, and man pages for both programs.
include(GNUInstallDirs)

install(TARGETS pelk-server pelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/templates/ DESTINATION ${CMAKE_INSTALL_DATADIR}/pelk-server/templates)
# static/ with the highlighter copied into static/vendor by the build.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/static/ DESTINATION ${CMAKE_INSTALL_DATADIR}/pelk-server/static)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/pelk-server.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/pelk-server.sysusers DESTINATION lib/sysusers.d RENAME pelk-server.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/pelk-server.tmpfiles DESTINATION lib/tmpfiles.d RENAME pelk-server.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/pelk-server.toml ${PROJECT_SOURCE_DIR}/packaging/env
        DESTINATION /etc/pelk-server)

# Man pages, compressed as Debian keeps them.
set(man_pages)
foreach(page pelk-server.1 pelk.1)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/${page} > ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${page})
  list(APPEND man_pages ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
endforeach()
add_custom_target(pelk_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelk-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "pelk-server maintainers <pelk-server@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small self-hosted server that stores and shows software packages")
set(CPACK_PACKAGE_DESCRIPTION "pelk-server stores package snapshots pushed as tar.gz archives, serves them back, \
answers their metadata as JSON and shows a package list and a page per package. The pelk client \
pushes and pulls.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# systemd-sysusers and systemd-tmpfiles make the user and the working directory (postinst).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
