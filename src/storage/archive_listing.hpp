#pragma once

// What an archive holds, as its technical listing ("l -slt") says, and what the working
// folder holds, read anew: the two sides of the proof that a new archive is encrypted
// and holds exactly the folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/folder_scan.hpp"

namespace kestrova {

// What the archive or the folder holds at one relative path, for the comparison.
struct HeldEntry {
    bool directory = false;
    std::uintmax_t size = 0;
    std::optional<std::uint32_t> crc;  // files only; the archive keeps none for empty ones
    bool encrypted = false;            // the archive's entries only
    std::string path;                  // the archive's entries: the path as listed
    std::optional<std::uint64_t> block;  // the archive's entries with data: their solid block
};

// Every entry under its comparison key: the path as UTF-8 with "/" between its parts,
// invalid bytes as U+FFFD and control characters as "_", which is how the archive lists
// it. Two names may share a key, so a key holds a list.
using HeldEntries = std::map<std::string, std::vector<HeldEntry>>;

// The entries of the archiver's technical listing: blocks of "Name = value" lines after
// the line of dashes, one block an entry. Throws Error naming the line when a size is
// not a number.
HeldEntries parse_listing(std::string_view listing);

// The archive's entries, listed by the archiver with `password`.
HeldEntries list_archive(const std::filesystem::path& archive, const std::string& password);

// The first entry with data that the archive keeps unencrypted; nothing when there is none.
std::optional<std::string> first_plain_entry(const HeldEntries& entries);

// What an archive just made keeps unencrypted: the first plain entry with data, or
// "Dateiliste" when its file names list without a password; nothing when all is
// encrypted. An archive without entries has no header.
std::optional<std::string> unencrypted_part(const std::filesystem::path& archive, const HeldEntries& entries);

// Reads every file of the listing and sums it as the archiver does; the share of the
// bytes read goes to `on_percent`. A file gone since the listing is left out.
HeldEntries read_folder(const std::filesystem::path& folder, const FolderListing& listing,
                        const std::function<void(int percent)>& on_percent);

// The keys at which the archive and the folder differ, in order; empty when the archive
// holds exactly the folder. A key that two names share is a difference of its own unless
// `twins_as_multiset`: an archive packed whole from the folder holds each of those files
// as it was read, so the entries under that key are compared as a multiset.
std::vector<std::string> differences(const HeldEntries& archived, const HeldEntries& folder,
                                     bool twins_as_multiset);

// What an extraction should have made and did not: the keys of the archive's entries
// that `extracted` lacks or holds otherwise (another kind, another size).
std::vector<std::string> missing_after_extraction(const HeldEntries& archived, const FolderListing& extracted);

}  // namespace kestrova
