// Runs one archive operation in a process of its own, for tests that need the archiver
// lookup beside a different executable or a process they can kill.
//   archive_probe APPDATA validate ARCHIVE PASSWORD
//   archive_probe APPDATA create SOURCE ARCHIVE PASSWORD
//   archive_probe APPDATA extract ARCHIVE DESTINATION PASSWORD
// Prints "ok" or the error's message to stdout; exits 0 or 1 (2 for bad usage).
#include <cstdio>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "utf8_arguments.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** raw_argv) {
    using namespace kestrova;
    const std::vector<std::string> argv = utf8_arguments(argc, raw_argv);
#ifdef _WIN32
    // The message goes out byte for byte: a text-mode stdout would turn "\n" into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc < 3) return 2;
    const std::string operation = argv[2];
    auto path = [&](int i) { return path_from_utf8(argv[i]); };
    try {
        seams::set_appdata(path(1));
        if (operation == "validate" && argc == 5)
            validate_7z_archive(path(3), argv[4]);
        else if (operation == "create" && argc == 6)
            create_archive(path(3), path(4), argv[5]);
        else if (operation == "extract" && argc == 6)
            extract_archive(path(3), path(4), argv[5]);
        else
            return 2;
    } catch (const Error& error) {
        std::fputs(error.message().c_str(), stdout);
        return 1;
    }
    std::fputs("ok", stdout);
    return 0;
}
