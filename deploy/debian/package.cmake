# Installation rules and the Debian package of tgate (cpack -G DEB in the build tree).
# The package installs into /usr; the unit, the settings file and the maintainer scripts
# name those paths.
include(GNUInstallDirs)

set(TGATE_DEB_DIR ${PROJECT_SOURCE_DIR}/deploy/debian)
set(TGATE_TDJSON ${PROJECT_SOURCE_DIR}/node_modules/@prebuilt-tdlib/linux-x64-glibc/libtdjson.so)
set(TGATE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tgate)

# The version is the project's (CMakeLists.txt).

# Debian wants the changelog and the manual pages compressed, reproducibly (gzip -n).
set(TGATE_GZ_DIR ${CMAKE_BINARY_DIR}/package)
set(TGATE_GZ_FILES)
# The manual pages' headers name the project's version (@PROJECT_VERSION@).
configure_file(${PROJECT_SOURCE_DIR}/deploy/man/tgate.1 ${TGATE_GZ_DIR}/man/tgate.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/deploy/man/tgate-signin.8 ${TGATE_GZ_DIR}/man/tgate-signin.8 @ONLY)
foreach(source ${PROJECT_SOURCE_DIR}/deploy/debian/changelog ${TGATE_GZ_DIR}/man/tgate.1
               ${TGATE_GZ_DIR}/man/tgate-signin.8)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${TGATE_GZ_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TGATE_GZ_DIR}
    COMMAND gzip -9nc ${source} > ${TGATE_GZ_DIR}/${name}.gz
    DEPENDS ${source}
    VERBATIM)
  list(APPEND TGATE_GZ_FILES ${TGATE_GZ_DIR}/${name}.gz)
endforeach()
add_custom_target(tgate_package_files ALL DEPENDS ${TGATE_GZ_FILES})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS tgate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS deploy/tgate-signin DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The installed binary looks for the library here (src/telegram/td_json.cpp).
install(FILES ${TGATE_TDJSON} DESTINATION ${TGATE_PRIVATE_LIBDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# tgate@NAME.service, one more account: tgate.service with its own settings file and state
# directory, so that both units always carry the same restart policy and hardening.
file(READ ${PROJECT_SOURCE_DIR}/deploy/systemd/tgate.service TGATE_TEMPLATE_UNIT)
set(TGATE_UNIT_CHANGES
    "# tgate as a system service: one Telegram account, installed by the tgate package."
    "# tgate@NAME: one more Telegram account beside tgate.service, made from it when the package\n# is built: settings in /etc/tgate/NAME.env, state in /var/lib/tgate/NAME, the rest as there."
    "Description=tgate: a Telegram user account behind HTTP"
    "Description=tgate: a Telegram user account behind HTTP (account %i)"
    "TGATE_DATA_DIR=/var/lib/tgate/data TGATE_SETTINGS_FILE=/etc/tgate/tgate.env"
    "TGATE_DATA_DIR=/var/lib/tgate/%i/data TGATE_SETTINGS_FILE=/etc/tgate/%i.env"
    "EnvironmentFile=/etc/tgate/tgate.env"
    "EnvironmentFile=/etc/tgate/%i.env"
    "StateDirectory=tgate\n"
    "StateDirectory=tgate/%i\n"
    "WorkingDirectory=/var/lib/tgate\n"
    "WorkingDirectory=/var/lib/tgate/%i\n")
while(TGATE_UNIT_CHANGES)
  list(POP_FRONT TGATE_UNIT_CHANGES from to)
  string(FIND "${TGATE_TEMPLATE_UNIT}" "${from}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "tgate@.service: tgate.service has no \"${from}\"")
  endif()
  string(REPLACE "${from}" "${to}" TGATE_TEMPLATE_UNIT "${TGATE_TEMPLATE_UNIT}")
endwhile()
file(GENERATE OUTPUT ${TGATE_GZ_DIR}/tgate@.service CONTENT "${TGATE_TEMPLATE_UNIT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/deploy/systemd/tgate.service)
# Debian 12 keeps packaged units in /lib/systemd/system.
install(FILES deploy/systemd/tgate.service ${TGATE_GZ_DIR}/tgate@.service DESTINATION /lib/systemd/system)
# Secrets go in here: root and the service's group only (postinst sets the group).
install(FILES deploy/tgate.env DESTINATION /etc/tgate PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES README.md docs/operations.md ${TGATE_DEB_DIR}/copyright ${TGATE_GZ_DIR}/changelog.gz
        DESTINATION ${TGATE_DOC_DIR})
install(FILES deploy/nginx/tgate.conf deploy/nginx/tgate-tls.conf DESTINATION ${TGATE_DOC_DIR}/examples/nginx)
install(FILES ${TGATE_GZ_DIR}/tgate.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TGATE_GZ_DIR}/tgate-signin.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${TGATE_DEB_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME tgate)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tgate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# tgate goes stripped, its debug symbols into a package of their own, tgate-dbgsym
# (tgate-dbgsym_VERSION_amd64.ddeb beside the .deb), under /usr/lib/debug/.build-id/ as
# Debian's dbgsym packages keep them; CPack strips what it splits (CPACK_STRIP_FILES would
# strip first and leave nothing to split). The pinned libtdjson comes stripped.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Telegram user account behind an HTTP interface")
set(CPACK_PACKAGE_DESCRIPTION
    "tgate signs in to Telegram as one user account, through TDLib, and\n\
serves an HTTP interface for other programs: channel searches for share\n\
links, videos streamed with byte ranges, pictures, the sign-in state\n\
with a QR sign-in page, Prometheus metrics and signed media links.\n\
It runs as a systemd service under its own user, with its settings in\n\
/etc/tgate/tgate.env and its session in /var/lib/tgate.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tgate maintainers <maintainers@users.noreply.c-seed-4a52275e.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; adduser is what postinst runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TGATE_DEB_DIR}/conffiles ${TGATE_DEB_DIR}/postinst ${TGATE_DEB_DIR}/prerm ${TGATE_DEB_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The xz compression, most of the time a package takes to build, runs on every core
# (0: a thread per core).
set(CPACK_THREADS 0)
include(CPack)
