#pragma once

// The test programs' arguments as UTF-8: on Windows main() gets them in the ANSI code
// page, so they are taken from the wide command line instead.

#include <filesystem>
#include <string>
#include <vector>

#include "system/path_text.hpp"

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs the types that windows.h declares.
#include <shellapi.h>
#endif

inline std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argv;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(kestrova::path_to_utf8(std::filesystem::path(wide[i])));
    LocalFree(wide);
    return arguments;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}
