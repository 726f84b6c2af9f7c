#pragma once

// The working folder as a lock sees it: every entry listed without following a link,
// what cannot be archived (or not extracted again) refused before any work, and the
// listing taken again afterwards to see whether anything changed while the archiver ran.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestrova {

// What a lock compares before and after the archiver ran: every entry by its path
// relative to the folder; files by size and modification time, folders by presence
// (their times move when a program makes and removes a lock file of its own).
struct ListedEntry {
    bool directory = false;
    std::uintmax_t size = 0;
    std::int64_t modified = 0;  // in the platform's finest unit
    bool operator==(const ListedEntry&) const = default;
};
using FolderListing = std::map<std::filesystem::path, ListedEntry>;

// Lists the folder without following any link. Links and special files (pipes,
// sockets, devices) go to `refused` instead: the archiver would follow a link out of
// the folder or round in a loop, and would wait for ever on a pipe.
FolderListing list_folder(const std::filesystem::path& root, std::vector<std::filesystem::path>& refused);

// Whether the folder holds, at its top, the empty marker that keeps the desktop search
// out (INDEXER_MARKER): the start puts it there, and no archive holds it, so the lock's
// listings leave it out and the archiver is told to.
bool has_own_indexer_marker(const std::filesystem::path& folder);

// The listing of a folder that can be locked: throws Error, naming the entries, when it
// holds links or special files, or a path too long to be extracted again.
FolderListing list_lockable_folder(const std::filesystem::path& folder);

// The entries that changed since `before` was listed (links and special files that
// appeared among them); empty when none did.
std::vector<std::string> changed_since(const std::filesystem::path& folder, const FolderListing& before);

// Nothing when `changed` is empty; else logs the first and throws Error naming them.
void refuse_if_changed(std::vector<std::string> changed);

}  // namespace kestrova
