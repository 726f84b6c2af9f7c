#include <windows.h>

#include <string>
#include <string_view>

#include "error.hpp"
#include "handle.hpp"
#include "path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// The system's absolute form. GCC's std::filesystem reads \\server\share\x as
// \server\share\x on the current drive, so it cannot be used for network paths.
std::wstring full_path_name(const std::wstring& text) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(text.c_str(), static_cast<DWORD>(buffer.size()),
                                              buffer.data(), nullptr);
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
}

// The name under which the system knows an existing file or folder once links, mount
// points and substituted drives are followed; empty when it cannot be opened.
std::wstring final_path_name(const std::wstring& text) {
    Handle handle(
        CreateFileW(long_path(fs::path(text)).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return {};
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD length = 0;
    for (;;) {
        length = GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0 || length < buffer.size()) break;
        buffer.resize(length);
    }
    buffer.resize(length);
    // \\?\C:\x is C:\x, and \\?\UNC\server\share is \\server\share.
    if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + buffer.substr(8);
    if (buffer.rfind(L"\\\\?\\", 0) == 0) return buffer.substr(4);
    return buffer;
}

// How much of a full path names its root: "C:\" or "\\server\share".
size_t root_length(const std::wstring& text) {
    if (text.size() >= 3 && text[1] == L':' && text[2] == L'\\') return 3;
    if (text.rfind(L"\\\\", 0) != 0) return 0;
    const size_t server_end = text.find(L'\\', 2);
    if (server_end == std::wstring::npos) return text.size();
    const size_t share_end = text.find(L'\\', server_end + 1);
    return share_end == std::wstring::npos ? text.size() : share_end;
}

std::wstring folded(const fs::path& path) {
    std::wstring text = path.wstring();
    if (!text.empty())
        CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

}  // namespace

fs::path resolved_absolute(const fs::path& path) {
    std::wstring existing = full_path_name(path.native());
    if (existing.empty()) return path;
    const size_t root = root_length(existing);
    while (existing.size() > root && existing.back() == L'\\') existing.pop_back();
    const fs::path full(existing);
    // Links are followed as far as the path exists; the missing rest stays as written.
    std::wstring rest;
    for (;;) {
        const std::wstring resolved = final_path_name(existing);
        if (!resolved.empty()) return rest.empty() ? fs::path(resolved) : fs::path(resolved) / rest;
        if (existing.size() <= root) return full;
        const size_t cut = existing.find_last_of(L'\\');
        const std::wstring name = existing.substr(cut + 1);
        rest = rest.empty() ? name : name + L'\\' + rest;
        existing.resize(cut < root ? root : cut);
    }
}

bool same_path_component(const fs::path& a, const fs::path& b) { return folded(a) == folded(b); }

bool is_network_path(const fs::path& path) {
    const std::wstring& text = path.native();
    return text.size() > 2 && (text[0] == L'\\' || text[0] == L'/') &&
           (text[1] == L'\\' || text[1] == L'/');
}

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\.\" and "\\?\" (also written with '/') and "\??\" name devices or are already the
// long form: the system takes them as they are, and no prefix may be put before them.
bool is_device_path(const std::wstring& text) {
    if (text.size() >= 4 && is_separator(text[0]) && is_separator(text[1]) &&
        (text[2] == L'.' || text[2] == L'?') && is_separator(text[3]))
        return true;
    return text.starts_with(LR"(\??\)");
}

// The absolute form, joined by hand: the system's own (GetFullPathNameW) would drop the
// blanks and dots that end a name, which the long form keeps.
fs::path absolute_form(const fs::path& path) {
    if (path.is_absolute() || is_network_path(path)) return path;
    if (path.has_root_name()) {
        // "D:x": relative to that drive's current directory.
        const std::wstring base = full_path_name(path.root_name().native());
        return base.empty() ? path : fs::path(base) / path.relative_path();
    }
    if (path.has_root_directory()) {
        // "\x": on the current drive (or share).
        const std::wstring base = full_path_name(L"\\");
        return base.empty() ? path : fs::path(base) / path.relative_path();
    }
    std::error_code error;
    const fs::path current = fs::current_path(error);
    return error ? path : current / path;
}

}  // namespace

fs::path long_path(const fs::path& path) {
    if (is_device_path(path.native())) return path;
    const fs::path absolute = absolute_form(path);
    const bool rooted = absolute.is_absolute() || is_network_path(absolute);
    // Short enough for any Win32 call (directories take 12 fewer), or no absolute form.
    if (!rooted || absolute.native().size() < MAX_PATH - 12) return path;
    // The prefix turns off Win32's own clean-up, so the path is cleaned here first.
    // The standard library's clean-up would merge the two separators that open a
    // network path, so that part is cleaned as the relative path "server\share\...".
    if (is_network_path(absolute)) {
        const fs::path rest = fs::path(absolute.native().substr(2)).lexically_normal().make_preferred();
        return fs::path(LR"(\\?\UNC\)" + rest.wstring());
    }
    return fs::path(LR"(\\?\)" + absolute.lexically_normal().make_preferred().wstring());
}

std::wstring utf8_to_wide(std::string_view text) {
    if (text.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size == 0) throw_last_error();
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

bool has_entries(const fs::path& folder) {
    WIN32_FIND_DATAW data;
    // Fails for a missing path and for one that is not a directory.
    HANDLE found = FindFirstFileW(long_path(folder / L"*").c_str(), &data);
    if (found == INVALID_HANDLE_VALUE) return false;
    bool any = false;
    do {
        const std::wstring_view name = data.cFileName;
        any = name != L"." && name != L"..";
    } while (!any && FindNextFileW(found, &data));
    FindClose(found);
    return any;
}

}  // namespace kestrova
