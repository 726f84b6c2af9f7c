#pragma once

// Traces that the desktop keeps of documents on its own, outside the working folder:
// thumbnails, recent-files lists, search indexes. They would show what the archive hides
// while the program is not running, so the lock removes those of the folder's own files
// and the start keeps the indexers out of the folder. All of it is best effort: a trace
// that stays never fails a lock or a start.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// The file whose presence keeps the Linux desktop search out of a folder (GNOME Tracker 3:
// one of its "ignored-directories-with-content"). KDE's Baloo has no such per-folder file.
// The archive must leave the folder's top-level one out (7-Zip: "-x!.trackerignore", not
// "-xr!", which would drop the user's own ones in subfolders too).
inline constexpr const char* INDEXER_MARKER = ".trackerignore";

// What one clean-up did. Counts only: the log never names a document.
struct TraceCounts {
    std::size_t thumbnails = 0;    // thumbnail files removed
    std::size_t recent = 0;        // recent-files entries removed
    std::size_t failed = 0;        // traces found that could not be removed
    std::size_t unreadable = 0;    // lists left as they were because they could not be read
};

// Removes the desktop's thumbnails and recent-files entries of `files` (absolute paths, as
// they were in `folder`) and the recent-files entries that point anywhere into `folder`.
// Linux: the freedesktop thumbnail cache and recently-used.xbel; Windows: the shortcuts in
// the user's Recent folder. Never throws; writes one log line of counts.
TraceCounts remove_desktop_traces(const std::filesystem::path& folder,
                                  const std::vector<std::filesystem::path>& files) noexcept;

// The files under `folder` by the absolute paths the desktop knows them by, for
// remove_desktop_traces before the folder goes; what cannot be listed is left out.
std::vector<std::filesystem::path> files_for_traces(const std::filesystem::path& folder) noexcept;

// The same after the lock has moved `folder` to `moved_to`: the files are listed there and
// taken by the paths they had in `folder`, which is what the desktop knew them by.
TraceCounts remove_desktop_traces_after_move(const std::filesystem::path& folder,
                                             const std::filesystem::path& moved_to) noexcept;

// Marks the folder so that the system's indexers leave it alone: on Windows the folder's
// "not content indexed" attribute, on Linux INDEXER_MARKER in it where GNOME's Tracker is
// installed (made only when missing). Never throws; a failure is logged.
void mark_folder_for_indexers(const std::filesystem::path& folder) noexcept;

// The pieces, the same on every platform, so that each is tested everywhere.
namespace desktop_traces {

// "file://" and the absolute path percent-encoded as GLib does for the thumbnail cache:
// every byte but A-Z a-z 0-9 - _ . ! ~ * ' ( ) / & = : @ + $ , as %XX (upper-case hex).
std::string file_uri(const std::filesystem::path& absolute);

// The local path text a "file:" URI names ("file:///..." or "file://localhost/..."),
// percent-decoded; nothing for another host, another scheme or a broken escape.
std::optional<std::string> path_text_from_file_uri(std::string_view uri);

// The MD5 digest of the bytes in lower-case hex: the thumbnail cache's file names.
std::string md5_hex(std::string_view bytes);

// True when path text `inner` is `folder` or lies below it. `case_blind` ignores ASCII
// letter case and takes '\' for '/' (Windows paths).
bool text_lies_in(std::string_view inner, std::string_view folder, bool case_blind);

// Removes MD5(file_uri(file)).png of each file from the cache's size folders (normal,
// large, x-large, xx-large) and from each folder under fail/.
void remove_thumbnails(const std::filesystem::path& thumbnail_root,
                       const std::vector<std::filesystem::path>& files, TraceCounts& counts);

// The xbel text without the <bookmark> elements whose href lies in `folder` (absolute),
// everything else byte for byte; `removed` counts them. Nothing when the text cannot be
// read safely as a bookmark list (then it must be left as it is).
std::optional<std::string> without_bookmarks_in(std::string_view xbel,
                                                const std::filesystem::path& folder,
                                                std::size_t& removed);

// Rewrites the xbel file (atomically) without the bookmarks into `folder` (absolute); a
// missing file is nothing to do.
void remove_recent_bookmarks(const std::filesystem::path& xbel,
                             const std::filesystem::path& folder, TraceCounts& counts);

// The target that a Windows shortcut (.lnk) records in its LinkInfo (local base path and
// common path suffix, the Unicode forms where present), as UTF-8; nothing for a shortcut
// without a local target or a file that is no shortcut.
std::optional<std::string> shortcut_target(std::string_view lnk);

// Removes the .lnk files in `recent` whose target lies in `folder` (absolute).
void remove_recent_shortcuts(const std::filesystem::path& recent,
                             const std::filesystem::path& folder, TraceCounts& counts);

}  // namespace desktop_traces

}  // namespace kestrova
