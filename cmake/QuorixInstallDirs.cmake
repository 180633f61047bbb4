# The installed layout (GNUInstallDirs): the program and the tools in bin/,
# the private libraries in lib/<triplet>/quorix/, the helpers in
# libexec/quorix/, the shipped data in share/quorix/. The program finds the
# other folders from its own through relative paths, so an installed tree may
# move as a whole (a DESTDIR, another prefix).
include(GNUInstallDirs)
# The Debian multiarch folder whatever the prefix (GNUInstallDirs, often
# included first by Qt's packages, gives plain lib/ outside /usr).
if(CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND CMAKE_LIBRARY_ARCHITECTURE)
  set(QUORIX_INSTALL_PRIVATE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/quorix)
else()
  set(QUORIX_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/quorix)
endif()
set(QUORIX_INSTALL_LIBEXECDIR ${CMAKE_INSTALL_LIBEXECDIR}/quorix)
set(QUORIX_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/quorix)
file(RELATIVE_PATH QUORIX_BIN_TO_LIB ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${QUORIX_INSTALL_PRIVATE_LIBDIR})
file(RELATIVE_PATH QUORIX_BIN_TO_DATA ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${QUORIX_INSTALL_DATADIR})
file(RELATIVE_PATH QUORIX_BIN_TO_LIBEXEC ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${QUORIX_INSTALL_LIBEXECDIR})
file(RELATIVE_PATH QUORIX_LIBEXEC_TO_BIN ${CMAKE_INSTALL_PREFIX}/${QUORIX_INSTALL_LIBEXECDIR}
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
file(RELATIVE_PATH QUORIX_LIBEXEC_TO_LIB ${CMAKE_INSTALL_PREFIX}/${QUORIX_INSTALL_LIBEXECDIR}
     ${CMAKE_INSTALL_PREFIX}/${QUORIX_INSTALL_PRIVATE_LIBDIR})
# Installed programs find the private libraries through RUNPATH; the
# libraries find each other beside themselves.
set(CMAKE_INSTALL_RPATH "$ORIGIN/${QUORIX_BIN_TO_LIB}")
# The application id: the launcher, the icon, the metadata.
set(QUORIX_APP_ID "org.quorix.Quorix")
