#include "storage/folder_scan.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "storage/app_folders.hpp"
#include "storage/archive_staging.hpp"
#include "storage/desktop_traces.hpp"
#include "system/error.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

constexpr const char* kChangedDuringLock = "Während der Verschlüsselung wurden Dateien geändert:\n";
constexpr const char* kChangedDuringLockAdvice =
    "Bitte schließen Sie die Programme, die Dateien im Arbeitsordner geöffnet haben, und "
    "versuchen Sie es erneut.";

// How many offending entries a refusal names.
constexpr std::size_t kNamedEntries = 5;

// The first kNamedEntries names, a line each, and how many more there are.
template <typename Name, typename ToText>
void append_names(std::string& message, const std::vector<Name>& names, ToText to_text) {
    for (std::size_t i = 0; i < names.size() && i < kNamedEntries; ++i) {
        message += '\n';
        message += to_text(names[i]);
    }
    if (names.size() > kNamedEntries) {
        message += "\n… und ";
        message += std::to_string(names.size() - kNamedEntries);
        message += " weitere";
    }
}

[[noreturn]] void refuse_links(const std::vector<fs::path>& refused) {
    std::string message =
        "Der Arbeitsordner enthält symbolische Links, Abzweigungen (Junctions) oder Sonderdateien, "
        "die nicht verschlüsselt werden können:\n";
    append_names(message, refused, [](const fs::path& entry) { return path_to_utf8(entry); });
    message += "\n\nBitte entfernen Sie diese und versuchen Sie es erneut.";
    log("Verschlüsselung abgelehnt, Links oder Sonderdateien im Arbeitsordner: " +
        documents_for_log({path_to_utf8(refused.front())}));
    throw Error(message);
}

// An extraction of the folder's archive writes every file first under the staging
// folder beside it, then renames that into place; refuse now what could not be
// written there, or the user could lock the folder but never unlock it.
void check_extractable(const fs::path& source, const FolderListing& listing) {
    const fs::path parent = source.parent_path();
    const std::size_t staging_name = kStagingNameLength;
    const std::size_t base =
        std::max(source.native().size(), parent.native().size() + 1 + staging_name);
    const file_system::PathLimits limits = file_system::path_limits(parent);
    if (limits.name && staging_name > *limits.name)
        throw_system_error(std::make_error_code(std::errc::filename_too_long), path_to_utf8(parent));
    if (!limits.path) return;  // no limit
    const std::size_t longest = *limits.path;
    for (const auto& [relative, entry] : listing) {
        if (base + 1 + relative.native().size() <= longest) continue;
        log("Verschlüsselung abgelehnt, Pfad zu lang zum Entpacken: " +
            documents_for_log({path_to_utf8(source / relative)}));
        throw Error(
            "Der Pfad dieser Datei ist zu lang, um nach der Verschlüsselung wieder entpackt zu "
            "werden:\n\n" +
            path_to_utf8(source / relative) +
            "\n\nBitte kürzen Sie Ordner- oder Dateinamen und versuchen Sie es erneut.");
    }
}

[[noreturn]] void refuse_changed(const std::vector<std::string>& changed) {
    std::string message = kChangedDuringLock;
    append_names(message, changed, [](const std::string& entry) { return entry; });
    message += "\n\n";
    message += kChangedDuringLockAdvice;
    throw Error(message);
}

// Every entry that differs between two listings.
std::vector<std::string> all_differences(const FolderListing& before, const FolderListing& after) {
    std::set<std::string> differing;
    for (const auto& [relative, entry] : before) {
        auto found = after.find(relative);
        if (found == after.end() || !(found->second == entry)) differing.insert(path_to_utf8(relative));
    }
    for (const auto& [relative, entry] : after)
        if (!before.contains(relative)) differing.insert(path_to_utf8(relative));
    return {differing.begin(), differing.end()};
}

}  // namespace

FolderListing list_folder(const fs::path& root, std::vector<fs::path>& refused) {
    FolderListing listing;
    std::vector<fs::path> pending{fs::path()};
    while (!pending.empty()) {
        const fs::path relative = pending.back();
        pending.pop_back();
        const fs::path folder = relative.empty() ? root : root / relative;
        // Through file_system: on Windows the standard library's listing fails past MAX_PATH.
        std::vector<fs::path> names;
        std::error_code error = file_system::list_names(folder, names);
        for (const auto& name : names) {
            if (error) break;
            const fs::path child = relative / name;
            // Times to the finest unit the system keeps: a rewrite within the same
            // second must show.
            file_system::EntryStatus status;
            error = file_system::entry_status(folder / name, false, status);
            if (error) break;
            if (status.type == fs::file_type::directory) {
                listing[child] = {true, 0, 0};
                pending.push_back(child);
            } else if (status.type == fs::file_type::regular) {
                listing[child] = {false, status.size, status.modified.time_since_epoch().count()};
            } else {
                // Links (on Windows also junctions), pipes, sockets, devices.
                refused.push_back(child);
            }
        }
        if (error) throw_system_error(error, path_to_utf8(folder));
    }
    std::sort(refused.begin(), refused.end());
    return listing;
}

namespace {

const fs::path& indexer_marker() {
    static const fs::path marker(INDEXER_MARKER);
    return marker;
}

// The listing without the program's own marker, which the archive leaves out too.
void leave_out_own_marker(FolderListing& listing) {
    const auto found = listing.find(indexer_marker());
    if (found != listing.end() && !found->second.directory && found->second.size == 0) listing.erase(found);
}

}  // namespace

bool has_own_indexer_marker(const fs::path& folder) {
    file_system::EntryStatus status;
    if (file_system::entry_status(folder / indexer_marker(), false, status)) return false;
    return status.type == fs::file_type::regular && status.size == 0;
}

FolderListing list_lockable_folder(const fs::path& folder) {
    std::vector<fs::path> refused;
    FolderListing listing = list_folder(folder, refused);
    leave_out_own_marker(listing);
    if (!refused.empty()) refuse_links(refused);
    check_extractable(folder, listing);
    return listing;
}

std::vector<std::string> changed_since(const fs::path& folder, const FolderListing& before) {
    std::vector<fs::path> refused_after;
    FolderListing after = list_folder(folder, refused_after);
    leave_out_own_marker(after);
    std::vector<std::string> changed;
    for (const fs::path& entry : refused_after) changed.push_back(path_to_utf8(entry));
    for (std::string& entry : all_differences(before, after)) changed.push_back(std::move(entry));
    return changed;
}

void refuse_if_changed(std::vector<std::string> changed) {
    if (changed.empty()) return;
    log("Während der Verschlüsselung geändert: " + documents_for_log({changed.front()}));
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    refuse_changed(changed);
}

}  // namespace kestrova
