// Holds a file open for a while the way a virus scanner or an indexer looks at a new
// file: reading, without delete sharing, so that renaming or replacing it fails
// meanwhile (on Windows; POSIX renames do not care about open files).
//   hold_open FILE MILLISECONDS
// Creates FILE.held once the file is open and closes the file after MILLISECONDS.
// Exits 0, 1 when the file cannot be opened, 2 for bad usage.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "system/path_text.hpp"
#include "utf8_arguments.hpp"

int main(int argc, char** raw_argv) {
    using namespace kestrova;
    const std::vector<std::string> argv = utf8_arguments(argc, raw_argv);
    if (argv.size() != 3) return 2;
    const std::filesystem::path file = path_from_utf8(argv[1]);
    const auto hold = std::chrono::milliseconds(std::stol(argv[2]));
#ifdef _WIN32
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 1;
#else
    std::ifstream handle(file, std::ios::binary);
    if (!handle) return 1;
#endif
    std::ofstream(std::filesystem::path(file) += ".held").put('\n');
    std::this_thread::sleep_for(hold);
#ifdef _WIN32
    CloseHandle(handle);
#endif
    return 0;
}
