@echo off
rem Native Windows build: Visual Studio with its C++ workload, CMake and vcpkg
rem (VCPKG_ROOT set). The result is dist\kestrova.exe with its Qt DLLs, translations\,
rem assets\ and tools\7zr.exe beside it; the build tree's bin\ holds the same beside
rem its kestrova.exe. The tests are built and run on Linux and under Wine
rem (scripts\test-windows.sh); "build_exe.bat tests" builds them here too.
rem Run it again whenever the program says that its 7-Zip component is missing.
setlocal
cd /d "%~dp0"
if not defined VCPKG_ROOT (
  echo VCPKG_ROOT is not set: install vcpkg and point VCPKG_ROOT at it.
  exit /b 1
)
set BUILD=build-msvc
set DIST=dist
set VCPKG_BIN=%BUILD%\vcpkg_installed\x64-windows
set TESTS=OFF
set FEATURES=
if /i "%~1"=="tests" (
  set TESTS=ON
  set FEATURES=-DVCPKG_MANIFEST_FEATURES=tests
)

rem The 7-Zip console, pinned: version 24.09, checked against its SHA-256. A copy in
rem tools\ of the clone wins when it has the same checksum.
set SEVENZIP_URL=https://github.com/ip7z/7zip/releases/download/24.09/7zr.exe
set SEVENZIP_SHA256=d2c0045523cf053a6b43f9315e9672fc2535f06aeadd4ffa53c729cd8b2b6dfe
set SEVENZIP=%BUILD%\7zr-24.09.exe
if not exist "%BUILD%" mkdir "%BUILD%"
if exist "tools\7zr.exe" copy /y "tools\7zr.exe" "%SEVENZIP%" >nul
call :check_7zr || (
  curl.exe -fsSL -o "%SEVENZIP%" "%SEVENZIP_URL%" || exit /b 1
  call :check_7zr || (
    echo 7zr.exe does not have the expected SHA-256 %SEVENZIP_SHA256%.
    del "%SEVENZIP%"
    exit /b 1
  )
)

cmake -S . -B %BUILD% -A x64 -DCMAKE_TOOLCHAIN_FILE="%VCPKG_ROOT%\scripts\buildsystems\vcpkg.cmake" %FEATURES% -DKESTROVA_BUILD_TESTS=%TESTS% -DKESTROVA_BUILD_BENCH=OFF || exit /b 1
cmake --build %BUILD% --config Release --parallel || exit /b 1
rem Beside the program in the build tree too, so that it runs from there.
if not exist "%BUILD%\bin\tools" mkdir "%BUILD%\bin\tools"
copy /y "%SEVENZIP%" "%BUILD%\bin\tools\7zr.exe" >nul || exit /b 1
cmake --install %BUILD% --config Release --prefix %DIST% || exit /b 1

rem Qt plugins and DLLs, then the other libraries that vcpkg built as DLLs. Qt's
rem German translation is installed by the build into translations\.
"%VCPKG_BIN%\tools\Qt6\bin\windeployqt.exe" --release --no-translations "%DIST%\kestrova.exe" || exit /b 1
copy /y "%VCPKG_BIN%\bin\*.dll" "%DIST%\" >nul
if not exist "%DIST%\tools" mkdir "%DIST%\tools"
copy /y "%SEVENZIP%" "%DIST%\tools\7zr.exe" >nul || exit /b 1

echo Built %DIST%\kestrova.exe
exit /b 0

:check_7zr
if not exist "%SEVENZIP%" exit /b 1
certutil -hashfile "%SEVENZIP%" SHA256 | findstr /i /x "%SEVENZIP_SHA256%" >nul
exit /b %errorlevel%
