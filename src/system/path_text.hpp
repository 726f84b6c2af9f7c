#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// UTF-8 text to a path and back. On Windows a std::string would be read in the
// ANSI code page, so the conversion is always explicit.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// A separator in path text: '/' and, on Windows, also '\'.
bool is_path_separator(char c);

// Path text split at its anchor: a drive ("D:") or a network share ("\\server\share")
// on Windows, kept as `prefix` in the platform's form; `rooted` when a root follows;
// the components start at offset `rest`.
struct PathAnchor {
    std::string prefix;
    bool rooted = false;
    std::size_t rest = 0;
};
PathAnchor split_path_anchor(std::string_view text);

// Path text in the platform's form: on Windows '/' becomes '\'; a run of separators
// counts as one (except the two that open a network path); a trailing separator is
// dropped except that of a bare root ("D:\", "/"); "." components are dropped;
// ".." components stay. Relative text stays relative.
std::string clean_path_text(std::string_view text);
// clean_path_text of a path value.
std::string path_text(const std::filesystem::path& path);

// Removes every character that Unicode counts as white space (the no-break space
// included) from both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);

// The absolute form of a path (relative to the current directory) with links resolved
// as far as the path exists.
std::filesystem::path resolved_absolute(const std::filesystem::path& path);

// The folder a working-folder path stands for: when the path itself is a link (a
// symbolic link, or a junction on Windows), the place it points to, following a chain
// of links, also when the last target is missing; otherwise the path unchanged. The
// user's files live behind the link, so that is where they are extracted and locked.
std::filesystem::path folder_behind_link(const std::filesystem::path& path);

// Two components of resolved paths name the same entry; letter case is ignored on Windows.
bool same_path_component(const std::filesystem::path& a, const std::filesystem::path& b);

// Two paths name the same place when their absolute forms, with links resolved, are
// equal; letter case is ignored on Windows.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `inner` lies strictly inside `outer` (both resolved as in same_place).
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A network path ("\\server\share\x", or written with '/') on Windows: absolute as it
// stands, though GCC's std::filesystem takes it for a path on the current drive. Never on
// POSIX.
bool is_network_path(const std::filesystem::path& path);

// A folder holds entries when its listing yields at least one file or directory.
// A missing path, or one that is not a directory, holds none.
bool has_entries(const std::filesystem::path& folder);

// The form in which every Win32 file call is given a path. Win32 refuses paths of
// MAX_PATH characters and more (directories: 12 fewer) unless they carry the prefix
// "\\?\" (for a network path "\\?\UNC\"), or the manifest and a registry switch
// (off by default) both allow them: such a path is made absolute (a relative one from
// the current directory) and gets the prefix, cleaned first since the prefix turns off
// Win32's own clean-up. Device paths ("\\.\") and paths in the long form already stay
// as they are, as do shorter paths and every path on POSIX.
std::filesystem::path long_path(const std::filesystem::path& path);

#ifdef _WIN32
// UTF-8 text (a command line, not a path: that is path_from_utf8's) as the UTF-16 text
// that Win32's wide calls take.
std::wstring utf8_to_wide(std::string_view text);
#endif

}  // namespace kestrova
