@echo off
rem Native Windows build: Visual Studio with its C++ workload, CMake and vcpkg
rem (VCPKG_ROOT set). The result is dist\kestrova.exe with its Qt DLLs, assets\ and
rem tools\7zr.exe beside it. Run it again whenever the program says that its 7-Zip
rem component is missing.
setlocal
cd /d "%~dp0"
if not defined VCPKG_ROOT (
  echo VCPKG_ROOT is not set: install vcpkg and point VCPKG_ROOT at it.
  exit /b 1
)
set BUILD=build-msvc
set DIST=dist
set VCPKG_BIN=%BUILD%\vcpkg_installed\x64-windows

cmake -S . -B %BUILD% -A x64 -DCMAKE_TOOLCHAIN_FILE="%VCPKG_ROOT%\scripts\buildsystems\vcpkg.cmake" -DKESTROVA_BUILD_BENCH=OFF || exit /b 1
cmake --build %BUILD% --config Release --parallel || exit /b 1
cmake --install %BUILD% --config Release --prefix %DIST% || exit /b 1

rem Qt plugins and DLLs, then the other libraries that vcpkg built as DLLs.
"%VCPKG_BIN%\tools\Qt6\bin\windeployqt.exe" --release --no-translations "%DIST%\kestrova.exe" || exit /b 1
copy /y "%VCPKG_BIN%\bin\*.dll" "%DIST%\" >nul

rem The 7-Zip console: a copy in tools\ of the clone wins, else the official download.
if not exist "%DIST%\tools" mkdir "%DIST%\tools"
if exist "tools\7zr.exe" (
  copy /y "tools\7zr.exe" "%DIST%\tools\7zr.exe" >nul || exit /b 1
) else (
  curl.exe -fsSL -o "%DIST%\tools\7zr.exe" https://www.7-zip.org/a/7zr.exe || exit /b 1
)

echo Built %DIST%\kestrova.exe
