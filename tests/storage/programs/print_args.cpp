// Test helper: prints the arguments as it received them, so that tests check the Windows
// command-line quoting against what a real child gets rather than against our own idea
// of the rules. Output, byte for byte:
//   crt <length>:<bytes>        one line per argument, as the C runtime split them
// and on Windows also
//   wide <length>:<UTF-8>       one line per argument, as CommandLineToArgvW splits
//                               the wide command line
//   hidden-console <yes|no>     yes: a console of its own and no window for it
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// shellapi.h needs the types that windows.h declares.
#include <shellapi.h>
#endif

namespace {

void print(const char* kind, const std::string& argument) {
    std::printf("%s %zu:", kind, argument.size());
    std::fwrite(argument.data(), 1, argument.size(), stdout);
    std::putchar('\n');
}

#ifdef _WIN32
std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    for (int i = 1; i < argc; ++i) print("crt", argv[i]);
#ifdef _WIN32
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return 3;
    for (int i = 1; i < count; ++i) print("wide", utf8(wide[i]));
    LocalFree(wide);

    // CREATE_NO_WINDOW gives the child a console of its own that has no window; without
    // it the child shares its parent's console, or gets one with a window, or (under
    // Wine, from a parent without a console) none at all.
    DWORD processes[4];
    const bool own_console = GetConsoleProcessList(processes, 4) == 1;
    std::printf("hidden-console %s\n", own_console && GetConsoleWindow() == nullptr ? "yes" : "no");
#endif
    return 0;
}
