# Linux desktop integration (menu entry, icons, AppStream metadata, manual page) and the
# Debian package built from the same install rules with `cpack -G DEB`.
if(WIN32 OR NOT KESTROVA_BUILD_UI)
  return()
endif()

set(KESTROVA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
# The window maps to its launcher through this name (see main.cpp) and StartupWMClass.
set(KESTROVA_DESKTOP_FILE kestrova.desktop)
set(KESTROVA_METAINFO_FILE io.github.kestrova.kestrova.metainfo.xml)

install(FILES ${KESTROVA_PACKAGING_DIR}/${KESTROVA_DESKTOP_FILE}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KESTROVA_PACKAGING_DIR}/${KESTROVA_METAINFO_FILE}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/kestrova-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME kestrova.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/assets/source/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME kestrova.svg)

# Debian wants the manual page and the changelog compressed without a time stamp (-n),
# so an unchanged source packs to identical bytes.
find_program(KESTROVA_GZIP gzip REQUIRED)
# The manual page names the version it belongs to.
configure_file(${KESTROVA_PACKAGING_DIR}/kestrova.1.in ${CMAKE_CURRENT_BINARY_DIR}/kestrova.1 @ONLY)
set(KESTROVA_COMPRESSED
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/kestrova.1.gz
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${KESTROVA_COMPRESSED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/kestrova.1
          ${KESTROVA_PACKAGING_DIR}/changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/
  COMMAND ${KESTROVA_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/kestrova.1
          ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/kestrova.1 ${KESTROVA_PACKAGING_DIR}/changelog
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(kestrova_package_docs ALL DEPENDS ${KESTROVA_COMPRESSED})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/kestrova.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz ${KESTROVA_PACKAGING_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrova)

# A changelog that names another version than the build would ship a wrong history.
file(STRINGS ${KESTROVA_PACKAGING_DIR}/changelog kestrova_changelog_head LIMIT_COUNT 1)
if(NOT kestrova_changelog_head MATCHES "^kestrova \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/linux/changelog starts with \"${kestrova_changelog_head}\", "
                      "not with version ${PROJECT_VERSION}: add an entry for it.")
endif()
# The same for the software centres' release list (newest first). Both are read again
# when they change.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${KESTROVA_PACKAGING_DIR}/changelog ${KESTROVA_PACKAGING_DIR}/${KESTROVA_METAINFO_FILE})
file(READ ${KESTROVA_PACKAGING_DIR}/${KESTROVA_METAINFO_FILE} kestrova_metainfo)
string(REGEX MATCH "<release version=\"([^\"]*)\"" kestrova_metainfo_release "${kestrova_metainfo}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The first release in packaging/linux/${KESTROVA_METAINFO_FILE} is "
                      "\"${CMAKE_MATCH_1}\", not version ${PROJECT_VERSION}: add one.")
endif()

set(KESTROVA_PACKAGE_MAINTAINER "Kestrova maintainers <maintainers@kestrova.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
if(NOT KESTROVA_SYSTEM_7ZZ STREQUAL "/usr/bin/7zz")
  # The package's tools/7zz link must reach the 7zip package's program on the target.
  message(WARNING "tools/7zz links to ${KESTROVA_SYSTEM_7ZZ}; a Debian package built from this "
                  "tree needs -DKESTROVA_SYSTEM_7ZZ=/usr/bin/7zz.")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VENDOR "Kestrova")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTROVA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESTROVA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hält einen Arbeitsordner zwischen den Sitzungen verschlüsselt")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Kestrova hält einen Arbeitsordner mit Dokumenten verschlüsselt, solange das
Programm nicht läuft. Zwischen den Sitzungen gibt es den Ordner nur als
passwortgeschütztes 7z-Archiv, in dem auch die Dateinamen verschlüsselt sind.
Nach der Anmeldung entpackt Kestrova das Archiv in den Arbeitsordner; beim
Verschlüsseln wird der Ordner in ein neues Archiv gepackt, geprüft und an die
Stelle des alten gesetzt, und der Klartext-Ordner wird als Backup abgelegt.

Das Passwort liegt im Schlüsselbund der Sitzung (Secret Service).")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "7zip")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
