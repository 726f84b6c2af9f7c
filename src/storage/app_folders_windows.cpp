#include <windows.h>
// shellapi.h and shlobj.h need the types that windows.h declares.
#include <shellapi.h>
#include <shlobj.h>

#include <string>

#include "storage/app_folders.hpp"
#include "storage/app_folders_platform.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace folders_platform {

const char* const kLineEnd = "\r\n";

std::optional<fs::path> appdata_variable() {
    if (const wchar_t* value = _wgetenv(L"APPDATA")) return fs::path(value);
    return std::nullopt;
}

std::FILE* open_private_append(const fs::path& file) {
    // The user's profile folder is already private.
    return _wfopen(file.c_str(), L"ab");
}

const char* const kFileManagerName = "Explorer";

void show_folder(const fs::path& folder, const LateFailure&) {
    // The shell answers at once: every failure is thrown here.
    const std::wstring target = folder.wstring();
    // The result is the answer: above 32 the shell took the folder, else an error code
    // (the first few are Win32 codes; GetLastError says nothing reliable here).
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, nullptr, target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return;
    switch (result) {
    case 0:
        throw_system_error(ERROR_NOT_ENOUGH_MEMORY, path_to_utf8(folder));
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_BAD_FORMAT:
        throw_system_error(static_cast<int>(result), path_to_utf8(folder));
    case SE_ERR_NOASSOC:
    case SE_ERR_ASSOCINCOMPLETE:
        throw Error("Windows kennt kein Programm, das den Ordner öffnet.");
    default:
        throw Error("Der Explorer hat den Ordner nicht geöffnet (ShellExecute: " + std::to_string(result) + ").");
    }
}

}  // namespace folders_platform

// An empty USERPROFILE counts as unset. If the shell lookup fails too, the result is an empty
// path, not an exception.
fs::path home_directory() {
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return fs::path(profile);
    PWSTR known = nullptr;
    fs::path result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known))) result = fs::path(known);
    // Required even after a failed lookup; null is accepted.
    CoTaskMemFree(known);
    return result;
}

fs::path executable_directory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) throw_last_error("GetModuleFileNameW");
        // A completely filled buffer means a truncated path: 260 returned for 260 characters
        // doubles it to 520 and asks again.
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return resolved_absolute(fs::path(buffer)).parent_path();
}

void create_private_directories(const fs::path& folder) {
    std::error_code error;
    // Folders that already exist are no error.
    fs::create_directories(folder, error);
    if (error) throw_system_error(error, path_to_utf8(folder));
}

}  // namespace kestrova
