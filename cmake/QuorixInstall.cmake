# What `cmake --install` puts where (the folders: cmake/QuorixInstallDirs.cmake),
# and the Debian packages CPack makes of it (`./scripts/dev.sh package`):
#   quorix            the phone, its libraries, tools, data and desktop files
#   quorix-webwizard  the register wizard's browser (QtWebEngine, large; only
#                     some providers use it): the phone suggests it and says
#                     so where the wizard would show when it is missing
#   quorix-dev        the header for writers of USB handset plug-ins
set(QX_DESKTOP_DIR ${QUORIX_SOURCE_DIR}/resources/desktop)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME phone)

# The program and the tools a user runs.
install(TARGETS quorix kstore qxphone qxinfo qxsdk qxsign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT phone)
# The helpers the program starts: the updater, the codec probe, and the link
# helper the desktop starts for sip:, tel: and the other links.
install(TARGETS update codecprobe vostrin RUNTIME DESTINATION ${QUORIX_INSTALL_LIBEXECDIR} COMPONENT phone)
set_target_properties(update codecprobe vostrin PROPERTIES INSTALL_RPATH "$ORIGIN/${QUORIX_LIBEXEC_TO_LIB}")
# The private libraries: the platform layer the programs link, the three the
# program loads, the set-up wizard's and the HTTP module (Qt Network, opened
# with the program's first web request). They find each other beside
# themselves; no soname links, nothing else links them.
set(QX_PRIVATE_LIBRARIES qxplatform halvek tesmar sondel mixbo quorix_http)
install(TARGETS ${QX_PRIVATE_LIBRARIES} LIBRARY DESTINATION ${QUORIX_INSTALL_PRIVATE_LIBDIR} COMPONENT phone)
set_target_properties(${QX_PRIVATE_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
# The register wizard's browser, loaded by the program when a wizard runs.
if(TARGET quorix_webwizard)
  install(TARGETS quorix_webwizard LIBRARY DESTINATION ${QUORIX_INSTALL_PRIVATE_LIBDIR} COMPONENT webwizard)
  set_target_properties(quorix_webwizard PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

# The header for writers of USB handset plug-ins (the program loads them
# from USB/ in the private library folder).
install(FILES ${QUORIX_SOURCE_DIR}/quorix/engine/usb_plugin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorix
        COMPONENT dev)

# The shipped data: resources, default settings, default skin. The program
# reads them and writes the user's copies to ~/.config/quorix.
install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/res.krs ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quorix.krg
              ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quorix.ksk ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/help.html
        DESTINATION ${QUORIX_INSTALL_DATADIR} COMPONENT phone)

# The desktop: launcher, icons (the tray's one-colour handset among them),
# metadata.
install(FILES ${QX_DESKTOP_DIR}/${QUORIX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT phone)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${QX_DESKTOP_DIR}/icons/${QUORIX_APP_ID}-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${QUORIX_APP_ID}.png
          COMPONENT phone)
endforeach()
install(FILES ${QX_DESKTOP_DIR}/${QUORIX_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT phone)
install(FILES ${QX_DESKTOP_DIR}/${QUORIX_APP_ID}-symbolic.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps COMPONENT phone)
set(QUORIX_HOMEPAGE "https://quorix.org" CACHE STRING "The project's web address, named in the metadata")
configure_file(${QX_DESKTOP_DIR}/${QUORIX_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/desktop/${QUORIX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/desktop/${QUORIX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT phone)

# A manual page for every program in bin/, compressed as Debian ships them;
# the copyright and the changelog in each package's documentation folder.
find_program(QUORIX_GZIP gzip REQUIRED)
set(QX_MAN_PAGES quorix kstore qxphone qxinfo qxsdk qxsign)
set(QX_DOC_FILES)
foreach(page ${QX_MAN_PAGES})
  set(out ${CMAKE_BINARY_DIR}/desktop/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${QUORIX_GZIP} -9 -n -c ${QX_DESKTOP_DIR}/${page}.1 > ${out}
    DEPENDS ${QX_DESKTOP_DIR}/${page}.1 VERBATIM)
  list(APPEND QX_DOC_FILES ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT phone)
endforeach()
configure_file(${QX_DESKTOP_DIR}/changelog.in ${CMAKE_BINARY_DIR}/desktop/changelog @ONLY)
set(QX_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/desktop/changelog.gz)
add_custom_command(OUTPUT ${QX_CHANGELOG_GZ}
  COMMAND ${QUORIX_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/desktop/changelog > ${QX_CHANGELOG_GZ}
  DEPENDS ${CMAKE_BINARY_DIR}/desktop/changelog VERBATIM)
list(APPEND QX_DOC_FILES ${QX_CHANGELOG_GZ})
add_custom_target(quorix_doc_files ALL DEPENDS ${QX_DOC_FILES})
set(QX_COMPONENTS phone webwizard dev)
set(QX_PACKAGES quorix quorix-webwizard quorix-dev)
foreach(component package IN ZIP_LISTS QX_COMPONENTS QX_PACKAGES)
  install(FILES ${QX_DESKTOP_DIR}/copyright ${QX_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The Debian packages: everything above under /usr, their dependencies from
# dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(TARGET quorix_webwizard)
  set(CPACK_COMPONENTS_ALL phone webwizard dev)
else()
  set(CPACK_COMPONENTS_ALL phone dev)
endif()
set(CPACK_PACKAGE_NAME quorix)
set(CPACK_PACKAGE_VENDOR "The Quorix developers")
set(CPACK_PACKAGE_CONTACT "The Quorix developers <developers@quorix.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUORIX_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the private libraries through their RUNPATH.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PHONE_PACKAGE_NAME quorix)
set(CPACK_DEBIAN_PHONE_PACKAGE_SECTION net)
set(CPACK_COMPONENT_PHONE_DESCRIPTION "SIP softphone for Linux desktops
Quorix registers SIP accounts with providers and makes and takes audio and
H.263 video calls, with hold, transfer, DTMF, recording, an answering
machine, call history, contacts and short messages. It lives in the system
tray and takes sip:, tel: and callto: links that no other program takes.")
# Libraries the program loads when first used (the video libraries, libzip,
# libsodium, GIO, FFTW) are not linked, so dpkg-shlibdeps cannot see them: their
# runtime packages are named here (set where each is found).
get_property(qx_loaded_packages GLOBAL PROPERTY QX_LOADED_LIBRARY_PACKAGES)
# Qt's own texts in the user's language are read at run time as well.
list(APPEND qx_loaded_packages qt6-translations-l10n)
list(JOIN qx_loaded_packages ", " CPACK_DEBIAN_PHONE_PACKAGE_DEPENDS)
if(TARGET quorix_webwizard)
  set(CPACK_DEBIAN_PHONE_PACKAGE_SUGGESTS quorix-webwizard)
endif()

set(CPACK_DEBIAN_WEBWIZARD_PACKAGE_NAME quorix-webwizard)
set(CPACK_DEBIAN_WEBWIZARD_PACKAGE_SECTION net)
set(CPACK_DEBIAN_WEBWIZARD_PACKAGE_DEPENDS "quorix (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_WEBWIZARD_DESCRIPTION "register wizard for the Quorix softphone
Some SIP providers set up a new Quorix account through their own web pages,
which Quorix shows in a register wizard at its first start. This package
holds the wizard's browser, built on QtWebEngine. Without it Quorix runs as
well and says where the wizard would show that this package is needed.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME quorix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "quorix (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION "plug-in header for the Quorix softphone
The C header for writers of plug-ins that drive USB handsets and similar
devices from Quorix: the exports a plug-in provides, its device record and
the key callback.")
include(CPack)
