# What `cmake --install` puts where (the folders: cmake/QuorixInstallDirs.cmake),
# and the Debian package CPack makes of it (`./scripts/dev.sh package`).
set(QX_DESKTOP_DIR ${QUORIX_SOURCE_DIR}/resources/desktop)

# The program and the tools a user runs.
install(TARGETS quorix kstore qxphone qxinfo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The helpers the program starts.
install(TARGETS update RUNTIME DESTINATION ${QUORIX_INSTALL_LIBEXECDIR})
set_target_properties(update PROPERTIES INSTALL_RPATH "$ORIGIN/${QUORIX_LIBEXEC_TO_LIB}")
# The private libraries: the platform layer the programs link, the three the
# program loads and the set-up wizard's. They find each other beside
# themselves; no soname links, nothing else links them.
set(QX_PRIVATE_LIBRARIES qxplatform halvek tesmar sondel mixbo)
install(TARGETS ${QX_PRIVATE_LIBRARIES} LIBRARY DESTINATION ${QUORIX_INSTALL_PRIVATE_LIBDIR})
set_target_properties(${QX_PRIVATE_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
# The register wizard's browser, loaded by the program when a wizard runs.
if(TARGET quorix_webwizard)
  install(TARGETS quorix_webwizard LIBRARY DESTINATION ${QUORIX_INSTALL_PRIVATE_LIBDIR})
endif()

# The header for writers of USB handset plug-ins (the program loads them
# from USB/ in the private library folder).
install(FILES ${QUORIX_SOURCE_DIR}/quorix/engine/usb_plugin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorix)

# The shipped data: resources, default settings, default skin. The program
# reads them and writes the user's copies to ~/.config/quorix.
install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/res.krs ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quorix.krg
              ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quorix.ksk
        DESTINATION ${QUORIX_INSTALL_DATADIR})

# The desktop: launcher, icons, metadata, manual page.
install(FILES ${QX_DESKTOP_DIR}/${QUORIX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${QX_DESKTOP_DIR}/icons/${QUORIX_APP_ID}-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${QUORIX_APP_ID}.png)
endforeach()
install(FILES ${QX_DESKTOP_DIR}/${QUORIX_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
set(QUORIX_HOMEPAGE "https://quorix.org" CACHE STRING "The project's web address, named in the metadata")
configure_file(${QX_DESKTOP_DIR}/${QUORIX_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/desktop/${QUORIX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/desktop/${QUORIX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${QX_DESKTOP_DIR}/quorix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package: everything above under /usr, its dependencies from
# dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorix)
set(CPACK_PACKAGE_VENDOR "The Quorix developers")
set(CPACK_PACKAGE_CONTACT "The Quorix developers <quorix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SIP softphone for Linux desktops")
set(CPACK_PACKAGE_DESCRIPTION
    "Quorix registers SIP accounts with providers and makes and takes audio and video calls, with hold, transfer, recording, an answering machine, call history, contacts and short messages.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUORIX_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Libraries the program loads when first used (the video libraries, libzip,
# libsodium) are not linked, so dpkg-shlibdeps cannot see them: their
# runtime packages are named here (set where each is found).
get_property(qx_loaded_packages GLOBAL PROPERTY QX_LOADED_LIBRARY_PACKAGES)
if(qx_loaded_packages)
  list(JOIN qx_loaded_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
# dpkg-shlibdeps finds the private libraries through their RUNPATH.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_STRIP_FILES ON)
include(CPack)
