# Cross build of the whole program for 64-bit Windows against a Qt built as DLLs with
# the same compilers (scripts/windows-qt.sh). Qt's DLLs need the compiler's runtime
# DLLs anyway, so the programs use them too (one C++ runtime in the process, not two).
#
# KESTROVA_QT_PREFIX (a cache variable or the environment) names the Qt install prefix;
# the host's Qt 6 of the same version provides moc, rcc and uic.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-compilers.cmake)

if(NOT KESTROVA_QT_PREFIX AND DEFINED ENV{KESTROVA_QT_PREFIX})
  set(KESTROVA_QT_PREFIX $ENV{KESTROVA_QT_PREFIX})
endif()
if(KESTROVA_QT_PREFIX)
  # A root of its own, so that the package search may look inside it.
  list(APPEND CMAKE_FIND_ROOT_PATH ${KESTROVA_QT_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${KESTROVA_QT_PREFIX})
endif()
set(QT_HOST_PATH /usr CACHE PATH "Host Qt with the build tools")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "Host Qt's CMake files")

# ctest (and test discovery) run the Windows executables through Wine; the caller puts
# Qt's and the compiler's DLLs on WINEPATH.
find_program(KESTROVA_WINE wine)
if(KESTROVA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROVA_WINE})
endif()
