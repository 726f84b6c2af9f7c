// Windows keeps its recent documents as shortcuts in the user's Recent folder; its search
// indexer skips what carries the "not content indexed" attribute.

#include <windows.h>

#include <cstdlib>
#include <string>

#include "storage/desktop_traces_platform.hpp"
#include "system/error.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova::desktop_traces {

void remove_platform_traces(const fs::path& folder, const std::vector<fs::path>&,
                            TraceCounts& counts) {
    // The thumbnail database (thumbcache_*.db) is one file for all pictures: it is not
    // ours to edit.
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    if (appdata == nullptr || *appdata == L'\0') return;
    remove_recent_shortcuts(fs::path(appdata) / L"Microsoft" / L"Windows" / L"Recent", folder,
                            counts);
}

void mark_platform_folder(const fs::path& folder) {
    const std::wstring target = long_path(folder).wstring();
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw_last_error(path_to_utf8(folder));
    if (attributes & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) return;
    // Only the attributes SetFileAttributesW takes; the directory bit is not one of them.
    constexpr DWORD settable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;
    if (!SetFileAttributesW(target.c_str(),
                            (attributes & settable) | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED))
        throw_last_error(path_to_utf8(folder));
}

std::string ansi_to_utf8(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int wide_size = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    if (wide_size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), wide_size);
    const int utf8_size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (utf8_size <= 0) return {};
    std::string utf8(static_cast<std::size_t>(utf8_size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, utf8.data(), utf8_size, nullptr,
                        nullptr);
    return utf8;
}

}  // namespace kestrova::desktop_traces
