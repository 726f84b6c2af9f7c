#include "storage/archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

#include "storage/app_folders.hpp"
#include "storage/archive_platform.hpp"
#include "system/atomic_file.hpp"
#include "system/crc32.hpp"
#include "system/error.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

using archive_platform::kArchiverName;
using archive_platform::kMissingArchiver;

constexpr const char* kNoSourceFolder = "Der Arbeitsordner existiert nicht.";
constexpr const char* kEmptyArchive = "Das erzeugte Archiv ist leer oder ungültig.";
constexpr const char* kNotSevenZip =
    "Das konfigurierte Archiv ist keine .7z-Datei.\n\nBitte die Einstellungen öffnen und ein "
    ".7z-Archiv auswählen.";

// Passed with every command so the archiver reads the password from its input as UTF-8
// on every platform and writes its messages in UTF-8.
constexpr const char* kConsoleCharset = "-sccUTF-8";
// Passed with every command so the archiver takes each path as it stands: without it
// "?" and "*" in an archive's name are patterns, and "t" or "x" would take every archive
// that matches. (An "-o" folder would also have its "*" replaced by the archive's name,
// so an extraction runs in its folder instead of naming it.)
constexpr const char* kLiteralNames = "-spd";

constexpr const char* kBadPassword =
    "Das Passwort darf keine Zeilenumbrüche oder andere unsichtbare Zeichen enthalten.";
constexpr const char* kChangedDuringLock = "Während der Verschlüsselung wurden Dateien geändert:\n";
constexpr const char* kUnreadableListing = "Die Auflistung des Archivs ist fehlerhaft: „";
constexpr const char* kNotEncrypted = "Das erzeugte Archiv ist nicht vollständig verschlüsselt: ";
// What unencrypted_part names when the file names can be listed without the password.
constexpr const char* kPlainHeader = "Dateiliste";
constexpr const char* kUpdateFailed =
    "Aktualisieren des Archivs fehlgeschlagen, es wird vollständig neu erstellt: ";
constexpr const char* kChangedDuringLockAdvice =
    "Bitte schließen Sie die Programme, die Dateien im Arbeitsordner geöffnet haben, und "
    "versuchen Sie es erneut.";

// What the archiver asks when the password comes on its input; it says nothing to a user.
constexpr std::string_view kPasswordPrompt = "Enter password (will not be echoed):";

// Small solid blocks: an update copies every block that holds no change as it is, so
// its work follows the change, not the folder; the size costs about 0.1 %.
constexpr const char* kSolidBlocks = "-ms=4m";
// 7-Zip's update into a new archive: files gone from the folder are dropped, new and
// changed ones packed, unchanged ones copied from the old archive.
constexpr std::string_view kUpdateActions = "-up0q0r2x2y2z1w2!";

// The folder that an extraction fills before it is renamed into place: a short name,
// so that a tree which fits in the working folder fits there too. Earlier versions
// named it after the working folder; their leftovers are cleared as well.
constexpr std::string_view kStagingPrefix = ".kx-";
constexpr const char* kOldExtractMarker = ".kestrova-extract-";
// Where an extraction records its staging folder before making it.
constexpr const char* kStagingRecord = "extract-staging.txt";

// How many offending entries a refusal names.
constexpr std::size_t kNamedEntries = 5;

// Where the last component of path text starts; npos when there is none (a bare root,
// drive or network share, or nothing at all).
std::size_t last_component_start(std::string_view text) {
    const std::size_t anchor = split_path_anchor(text).rest;
    std::size_t end = text.size();
    while (end > anchor && is_path_separator(text[end - 1])) --end;
    std::size_t start = end;
    while (start > anchor && !is_path_separator(text[start - 1])) --start;
    if (start == end) return std::string_view::npos;
    return start;
}

bool lower_equals_7z(std::string_view suffix) {
    return suffix.size() == 3 && suffix[0] == '.' && suffix[1] == '7' &&
           (suffix[2] == 'z' || suffix[2] == 'Z');
}

// Valid UTF-8 stays as it is; each maximal invalid piece (a stray byte, or the start of
// a sequence that breaks off) becomes one U+FFFD. Then CR LF and lone CR become LF.
std::string decode_output(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            if (lead == '\r') {
                text += '\n';
                if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            } else {
                text += static_cast<char>(lead);
            }
            ++i;
            continue;
        }
        const Utf8Sequence sequence = decode_utf8_at(bytes, i);
        if (sequence.valid)
            text.append(bytes.substr(i, sequence.length));
        else
            text += "\xEF\xBF\xBD";  // U+FFFD
        i += sequence.length;
    }
    return text;
}

// Finds the archiver's percentages in its output as it arrives. Each one opens a
// progress item, at the start of a line or right after the backspaces that took the
// last one back: blanks, one to three digits, "%". Anything else there (a file name
// that holds "50%", the "0M Scan" of the scan) is text. Chunks may end anywhere.
class PercentParser {
public:
    explicit PercentParser(const std::function<void(int)>& report) : report_(report) {}
    void feed(std::string_view chunk) {
        for (const char c : chunk) {
            if (c == '\b' || c == '\n' || c == '\r') {
                restart();
                continue;
            }
            if (!at_item_start_) continue;
            if (c == ' ' && digits_ == 0) continue;
            if (c >= '0' && c <= '9' && digits_ < 3) {
                value_ = value_ * 10 + (c - '0');
                ++digits_;
                continue;
            }
            if (c == '%' && digits_ > 0 && value_ <= 100 && value_ != last_) {
                last_ = value_;
                report_(value_);
            }
            at_item_start_ = false;
        }
    }

private:
    void restart() {
        at_item_start_ = true;
        digits_ = 0;
        value_ = 0;
    }
    const std::function<void(int)>& report_;
    bool at_item_start_ = true;
    int digits_ = 0;
    int value_ = 0;
    int last_ = -1;
};

// Output as a terminal shows it: a backspace moves back one character (a whole UTF-8
// sequence), a lone carriage return to the line's start, what follows writes over,
// and blanks left at a line's end go. So the
// percentages that the archiver wrote and wiped leave nothing in an error message.
std::string as_terminal_shows(std::string_view bytes) {
    std::string text;
    std::vector<std::string> line;  // one cell a character
    std::size_t cursor = 0;
    auto flush = [&] {
        while (!line.empty() && line.back() == " ") line.pop_back();
        for (const auto& cell : line) text += cell;
        line.clear();
        cursor = 0;
    };
    for (std::size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        if (c == '\n') {
            flush();
            text += '\n';
            ++i;
            continue;
        }
        if (c == '\b') {
            if (cursor > 0) --cursor;
            ++i;
            continue;
        }
        if (c == '\r') {
            // Before a line feed it only ends the line; alone it goes back to the
            // line's start, which is how the Windows archiver wipes its progress.
            if (i + 1 >= bytes.size() || bytes[i + 1] != '\n') cursor = 0;
            ++i;
            continue;
        }
        std::size_t length = 1;
        while (i + length < bytes.size() && (static_cast<unsigned char>(bytes[i + length]) & 0xC0) == 0x80 &&
               (static_cast<unsigned char>(c) & 0x80) != 0)
            ++length;
        std::string cell(bytes.substr(i, length));
        if (cursor < line.size())
            line[cursor] = std::move(cell);
        else
            line.push_back(std::move(cell));
        ++cursor;
        i += length;
    }
    flush();
    return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return lower_ascii(text.substr(0, prefix.size())) == lower_ascii(prefix);
}

// The log shows what was run, never the password, and not the charset switch that
// only says how the password travels.
std::string logged_arguments(const std::vector<std::string>& arguments) {
    std::string shown;
    for (std::size_t i = 0; i < arguments.size() && i < 3; ++i) {
        const std::string& argument = arguments[i];
        if (starts_with_ignoring_case(argument, "-p") || starts_with_ignoring_case(argument, "-scc"))
            continue;
        if (!shown.empty()) shown += ' ';
        shown += argument;
    }
    return shown;
}

// 7-Zip reads the password from its input up to the first line end, so a line feed
// or carriage return would cut it short, and the other control characters are no
// safer; a tab survives the way in unchanged. Refused rather than altered: an archive
// must never open with anything but the password given.
bool password_is_acceptable(std::string_view password) {
    for (std::size_t i = 0; i < password.size(); ++i) {
        const auto byte = static_cast<unsigned char>(password[i]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < password.size()) {
            const auto next = static_cast<unsigned char>(password[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

// Reserves a name that no file had: created exclusively, closed and deleted, so the
// archiver can make a new archive under it.
fs::path reserve_temporary_archive(const fs::path& directory, const std::string& stem) {
    for (;;) {
        fs::path candidate = directory / path_from_utf8(stem + "_" + random_token() + ".tmp.7z");
        const std::error_code error = file_system::create_new_file(candidate);
        if (error == std::errc::file_exists) continue;
        if (error) throw_system_error(error, path_to_utf8(candidate));
        if (const std::error_code removed = file_system::remove_entry(candidate))
            throw_system_error(removed, path_to_utf8(candidate));
        return candidate;
    }
}

bool is_random_tail(const std::string& entry, std::size_t start) {
    return entry.size() >= start && is_random_token(std::string_view(entry).substr(start));
}

fs::path staging_record() { return APPDATA() / kStagingRecord; }

bool is_real_directory(const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() == fs::file_type::directory;
}

// A killed extraction leaves its half-filled folder behind: the one it recorded goes,
// and so do those that earlier versions named after the working folder. A folder that
// merely looks like a staging name is the user's and stays.
void remove_extract_leftovers(const fs::path& parent, const std::string& old_prefix) {
    std::error_code ignored;
    const fs::path record = staging_record();
    if (fs::exists(fs::symlink_status(record, ignored))) {
        std::ifstream in(record, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        in.close();
        const fs::path staging = path_from_utf8(text);
        const std::string name = path_to_utf8(staging.filename());
        // The record goes only with the folder: plain documents are never forgotten.
        bool cleared = true;
        if (name.rfind(kStagingPrefix, 0) == 0 && is_random_tail(name, kStagingPrefix.size()) &&
            is_real_directory(staging)) {
            cleared = !file_system::remove_tree(staging, true);
            if (cleared) log("Abgebrochene Entschlüsselung aufgeräumt: " + path_to_utf8(staging));
        }
        if (cleared) fs::remove(record, ignored);
    }
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = path_to_utf8(it->path().filename());
        if (entry.rfind(old_prefix, 0) == 0 && is_random_tail(entry, old_prefix.size()) &&
            it->symlink_status(ignored).type() == fs::file_type::directory)
            file_system::remove_tree(it->path(), true);
    }
}

// Temporary archives of killed locks: "{stem}_{random}.tmp.7z" beside the archive. Only
// one instance of the program runs, so none of them belongs to a live run.
void remove_temporary_leftovers(const fs::path& directory, const std::string& stem) {
    const std::string prefix = stem + "_";
    const std::string suffix = ".tmp.7z";
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = path_to_utf8(it->path().filename());
        if (entry.size() != prefix.size() + kRandomTokenLength + suffix.size() || entry.rfind(prefix, 0) != 0 ||
            entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0 ||
            !is_random_tail(entry.substr(0, entry.size() - suffix.size()), prefix.size()))
            continue;
        std::error_code ignored;
        if (it->symlink_status(ignored).type() == fs::file_type::regular) found.push_back(it->path());
    }
    for (const fs::path& leftover : found) {
        std::error_code remove_error;
        fs::remove(leftover, remove_error);
        if (remove_error)
            log("Übriggebliebenes temporäres Archiv konnte nicht entfernt werden: " + path_to_utf8(leftover) +
                ": " + remove_error.message());
        else
            log("Übriggebliebenes temporäres Archiv entfernt: " + path_to_utf8(leftover));
    }
}

// A new folder for the plain documents, readable by the user alone on POSIX (on Windows
// it has the rights of the folder it is made in). Its name is recorded first, so that a
// kill at any point leaves nothing the next run cannot find.
fs::path create_extract_folder(const fs::path& parent) {
    create_private_directories(APPDATA());
    for (;;) {
        fs::path candidate = parent / path_from_utf8(std::string(kStagingPrefix) + random_token());
        std::error_code taken;
        if (fs::exists(fs::symlink_status(candidate, taken))) continue;
        fs::path temporary = staging_record();
        temporary += ".tmp";
        write_file_atomically(temporary, staging_record(), path_to_utf8(candidate), true);
        const std::error_code error = file_system::create_private_directory(candidate);
        if (!error) return candidate;
        if (error != std::errc::file_exists) throw_system_error(error, path_to_utf8(candidate));
    }
}

// What a lock compares before and after the archiver ran: every entry by its path
// relative to the folder; files by size and modification time, folders by presence
// (their times move when a program makes and removes a lock file of its own).
struct ListedEntry {
    bool directory = false;
    std::uintmax_t size = 0;
    std::int64_t modified = 0;  // in the platform's finest unit
    bool operator==(const ListedEntry&) const = default;
};
using FolderListing = std::map<fs::path, ListedEntry>;

// Lists the folder without following any link. Links and special files (pipes,
// sockets, devices) go to `refused` instead: the archiver would follow a link out of
// the folder or round in a loop, and would wait for ever on a pipe.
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

[[noreturn]] void refuse_links(const std::vector<fs::path>& refused) {
    std::string message =
        "Der Arbeitsordner enthält symbolische Links, Abzweigungen (Junctions) oder Sonderdateien, "
        "die nicht verschlüsselt werden können:\n";
    for (std::size_t i = 0; i < refused.size() && i < kNamedEntries; ++i) {
        message += '\n';
        message += path_to_utf8(refused[i]);
    }
    if (refused.size() > kNamedEntries) {
        message += "\n… und ";
        message += std::to_string(refused.size() - kNamedEntries);
        message += " weitere";
    }
    message += "\n\nBitte entfernen Sie diese und versuchen Sie es erneut.";
    log("Verschlüsselung abgelehnt, Links oder Sonderdateien im Arbeitsordner: " + path_to_utf8(refused.front()));
    throw Error(message);
}

// An extraction of the folder's archive writes every file first under the staging
// folder beside it, then renames that into place; refuse now what could not be
// written there, or the user could lock the folder but never unlock it.
void check_extractable(const fs::path& source, const FolderListing& listing) {
    const fs::path parent = source.parent_path();
    const std::size_t staging_name = kStagingPrefix.size() + kRandomTokenLength;
    const std::size_t base =
        std::max(source.native().size(), parent.native().size() + 1 + staging_name);
    const file_system::PathLimits limits = file_system::path_limits(parent);
    if (limits.name && staging_name > *limits.name)
        throw_system_error(std::make_error_code(std::errc::filename_too_long), path_to_utf8(parent));
    if (!limits.path) return;  // no limit
    const std::size_t longest = *limits.path;
    for (const auto& [relative, entry] : listing) {
        if (base + 1 + relative.native().size() <= longest) continue;
        log("Verschlüsselung abgelehnt, Pfad zu lang zum Entpacken: " + path_to_utf8(source / relative));
        throw Error(
            "Der Pfad dieser Datei ist zu lang, um nach der Verschlüsselung wieder entpackt zu "
            "werden:\n\n" +
            path_to_utf8(source / relative) +
            "\n\nBitte kürzen Sie Ordner- oder Dateinamen und versuchen Sie es erneut.");
    }
}

fs::path absolute_path(const fs::path& path) {
    std::error_code error;
    fs::path result = is_network_path(path) ? path : fs::absolute(path, error);
    if (error) throw_system_error(error, path_to_utf8(path));
    // "/x/work/" names the folder "work".
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

}  // namespace

fs::path seven_zip_path() {
    const std::string relative = std::string("tools/") + kArchiverName;
    fs::path bundled = resource_path(relative);
    std::error_code error;
    if (fs::exists(bundled, error)) return bundled;
    return executable_directory() / "tools" / kArchiverName;
}

std::string archive_suffix(std::string_view path_text) {
    const std::size_t start = last_component_start(path_text);
    if (start == std::string_view::npos) return {};
    std::size_t end = path_text.size();
    while (end > start && is_path_separator(path_text[end - 1])) --end;
    const std::string_view name = path_text.substr(start, end - start);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot));
}

fs::path normalize_archive_path(std::string_view value) {
    const std::string text = clean_path_text(trim_unicode_space(value));
    const std::size_t start = last_component_start(text);
    if (start == std::string::npos || text.compare(start, std::string::npos, ".") == 0)
        throw Error("Archivpfad ohne Dateinamen: \"" + text + "\"");
    const std::string suffix = archive_suffix(text);
    if (lower_equals_7z(suffix)) return path_from_utf8(text);
    return path_from_utf8(text.substr(0, text.size() - suffix.size()) + ".7z");
}

namespace {

std::string trim_ascii(std::string_view text) {
    std::size_t start = 0, end = text.size();
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '.')) --end;
    return std::string(text.substr(start, end - start));
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
    return lower_ascii(text).find(lower_ascii(part)) != std::string::npos;
}

// The file that an archiver line about `cause` names: "{file} : {cause}" (the summary
// at the end, with "WARNING: " or "ERROR: " in front in some versions), or the line
// after "WARNING: {cause}" (the notice while it packs).
std::string file_named_with(const std::vector<std::string>& lines, std::size_t at) {
    std::string line = lines[at];
    for (std::string_view label : {"WARNING: ", "ERROR: "})
        if (line.rfind(label, 0) == 0) line = line.substr(label.size());
    const std::size_t separator = line.find(" : ");
    if (separator != std::string::npos && separator > 0 && line.rfind("errno=", 0) != 0) {
        std::string file = trim_ascii(line.substr(0, separator));
        if (file.rfind("./", 0) == 0 || file.rfind(".\\", 0) == 0) file = file.substr(2);
        return file;
    }
    for (std::size_t next = at + 1; next < lines.size(); ++next) {
        std::string file = trim_ascii(lines[next]);
        if (file.empty()) continue;
        if (file.rfind("./", 0) == 0 || file.rfind(".\\", 0) == 0) file = file.substr(2);
        return file;
    }
    return {};
}

// A German sentence for the archiver's failures that the user can mend, or nothing.
std::string explain_failure(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string_view held_open[] = {"Sharing violation", "being used by another process",
                                          "cannot access the file", "locked a portion of the file"};
    const std::string_view unreadable[] = {"Permission denied", "Access is denied"};
    const std::string_view full[] = {"No space left on device", "not enough space on the disk",
                                     "Disk full", "disk is full"};
    auto matches = [](const std::string& line, const auto& causes) {
        for (std::string_view cause : causes)
            if (contains_ignoring_case(line, cause)) return true;
        return false;
    };
    for (const std::string& line : lines)
        if (matches(line, full))
            return "Auf dem Datenträger ist nicht genug Speicherplatz frei. Bitte schaffen Sie Platz "
                   "und versuchen Sie es erneut.";
    // The summary names the file most plainly: the last matching line first.
    for (std::size_t i = lines.size(); i-- > 0;) {
        const bool open = matches(lines[i], held_open);
        if (!open && !matches(lines[i], unreadable)) continue;
        const std::string file = file_named_with(lines, i);
        const std::string named = file.empty() ? std::string("Eine Datei") : "Die Datei „" + file + "“";
        if (open)
            return named + " ist in einem anderen Programm geöffnet und kann nicht gelesen werden. "
                           "Bitte schließen Sie sie dort und versuchen Sie es erneut.";
        return named + " kann nicht gelesen werden: es fehlt die Berechtigung. Bitte prüfen Sie "
                       "die Zugriffsrechte und versuchen Sie es erneut.";
    }
    return {};
}

// The archiver's output for a message and the log: without its password prompts, which
// stand on lines of their own.
std::string without_prompts(const std::string& text) {
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (trim_unicode_space(line) == kPasswordPrompt) continue;
        kept += line;
        kept += '\n';
    }
    return kept;
}

// A line of the archiver's banner ("7-Zip (z) ... Copyright (c) ... Igor Pavlov", the
// Windows one without "Copyright") or of its scan: it says nothing about a failure.
bool is_banner_line(std::string_view line) {
    return (line.rfind("7-Zip", 0) == 0 && line.find("Igor Pavlov") != std::string_view::npos) ||
           line.rfind("Scanning the drive", 0) == 0;
}

// The lines of the archiver's output that name a failure: each one marked "ERROR" or
// "WARNING" (or "Error:", as in "Command Line Error:") with the lines that follow it up
// to a blank line, and for a heading ("WARNINGS for files:", "System ERROR:") the next
// line after blank ones. Each once, in order, at most `kErrorLines`.
constexpr std::size_t kErrorLines = 12;
std::vector<std::string> error_lines(const std::string& output) {
    std::vector<std::string> found;
    std::istringstream in(output);
    bool in_paragraph = false;
    bool heading_open = false;
    for (std::string line; std::getline(in, line) && found.size() < kErrorLines;) {
        const std::string text = trim_unicode_space(line);
        if (text.empty()) {
            if (!heading_open) in_paragraph = false;
            continue;
        }
        const bool marked = text.find("ERROR") != std::string::npos ||
                            text.find("WARNING") != std::string::npos ||
                            text.find("Error:") != std::string::npos;
        if (marked) {
            in_paragraph = true;
            heading_open = text.back() == ':';
        } else {
            heading_open = false;
        }
        if (!in_paragraph || is_banner_line(text)) continue;
        if (text.find_first_not_of("-=") == std::string::npos) continue;  // a rule under a heading
        if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
    }
    return found;
}

// What the log names as the cause of a failure: the archiver's error lines on one line,
// or else the message's first line that is not the banner.
std::string cause_of(const std::string& message) {
    const std::vector<std::string> lines = error_lines(message);
    std::string cause;
    for (const std::string& line : lines) {
        if (!cause.empty()) cause += "; ";
        cause += line;
    }
    if (!cause.empty()) return cause;
    std::istringstream in(message);
    bool in_banner = false;
    for (std::string line; std::getline(in, line);) {
        const std::string text = trim_unicode_space(line);
        if (text.empty()) {
            in_banner = false;
            continue;
        }
        if (is_banner_line(text)) {
            in_banner = true;  // with the lines under it (" 64-bit locale=...")
            continue;
        }
        if (!in_banner) return text;
    }
    return {};
}

// A failed archiver run. Its message leads with what the user can act on; the lock
// needs more: whether packing the whole folder anew could help.
class ArchiverFailure : public Error {
public:
    ArchiverFailure(const std::string& message, bool user_must_mend)
        : Error(message), user_must_mend_(user_must_mend) {}
    // A file held open or unreadable, a full disk: a second run fails the same way.
    bool user_must_mend() const { return user_must_mend_; }

private:
    bool user_must_mend_;
};

ProcessResult run_archiver(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd,
                           const std::optional<std::string>& password, int password_lines,
                           const std::function<void(int)>& on_percent) {
    if (password && !password_is_acceptable(*password)) throw Error(kBadPassword);
    const fs::path executable = seven_zip_path();
    std::error_code error;
    if (!fs::exists(executable, error)) {
        log("7-Zip fehlt: " + path_to_utf8(executable));
        throw Error(kMissingArchiver);
    }

    // "\n" only: a "\r" would become part of the password. An update asks twice: for
    // the old archive and for the new one.
    std::optional<std::string> input;
    if (password) {
        input.emplace();
        for (int i = 0; i < password_lines; ++i) *input += *password + "\n";
    }
    // A lock that the session's end interrupts must still finish or be ended by us,
    // never leave a torn archive; and what the archiver creates (the temporary archive)
    // is the user's alone from its first byte.
    ChildOptions options;
    options.hold_session_end_signals = true;
    options.private_files = !arguments.empty() && (arguments[0] == "a" || arguments[0] == "u");
    ProcessResult raw;
    if (on_percent) {
        std::vector<std::string> with_progress = arguments;
        with_progress.push_back("-bsp1");
        PercentParser parser(on_percent);
        raw = run_process(executable, with_progress, cwd, input, ARCHIVER_CREATION_FLAGS,
                          [&parser](std::string_view chunk) { parser.feed(chunk); }, options);
        raw.standard_output = as_terminal_shows(raw.standard_output);
    } else {
        raw = run_process(executable, arguments, cwd, input, ARCHIVER_CREATION_FLAGS, {}, options);
    }

    ProcessResult result;
    result.exit_code = raw.exit_code;
    result.standard_output = decode_output(raw.standard_output);
    result.standard_error = decode_output(raw.standard_error);

    log("7-Zip Exit " + std::to_string(result.exit_code) + ": " + logged_arguments(arguments));

    if (result.exit_code != 0) {
        std::string message = trim_unicode_space(without_prompts(result.standard_output) + "\n" +
                                                 without_prompts(result.standard_error));
        if (message.empty()) message = "7-Zip-Fehlercode " + std::to_string(result.exit_code);
        // The cause first, the whole transcript after a blank line: the German sentence
        // where there is one, else the archiver's own error lines, never its banner.
        const std::string sentence = explain_failure(message);
        std::string lead = sentence;
        if (lead.empty()) {
            for (const std::string& line : error_lines(message)) {
                if (!lead.empty()) lead += '\n';
                lead += line;
            }
        }
        if (!lead.empty() && lead != message) message = lead + "\n\n" + message;
        throw ArchiverFailure(message, !sentence.empty());
    }
    return result;
}

}  // namespace

ProcessResult run_7z(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd,
                     const std::optional<std::string>& password,
                     const std::function<void(int)>& on_percent) {
    return run_archiver(arguments, cwd, password, 1, on_percent);
}

namespace {

// The percentages of one archiver run, reported under `phase`; nothing without a
// progress callback.
std::function<void(int)> in_phase(const ArchiveProgress& progress, ArchivePhase phase) {
    if (!progress) return {};
    return [&progress, phase](int percent) { progress(phase, percent); };
}

}  // namespace

void validate_7z_archive(const fs::path& archive, const std::string& password,
                         const ArchiveProgress& progress) {
    // No "-p" at all: a bare one would mean the empty password; the password comes on
    // standard input when the archive asks for it.
    run_7z({"t", path_text(archive), kConsoleCharset, kLiteralNames, "-y"}, std::nullopt, password,
           in_phase(progress, ArchivePhase::testing));
}

namespace {

// What the archive or the folder holds at one relative path, for the comparison.
struct HeldEntry {
    bool directory = false;
    std::uintmax_t size = 0;
    std::optional<std::uint32_t> crc;  // files only; the archive keeps none for empty ones
    bool encrypted = false;            // the archive's entries only
};

// Every entry under its comparison key. Two names may share a key (see comparison_key),
// so a key holds a list.
using HeldEntries = std::map<std::string, std::vector<HeldEntry>>;

// The key under which both sides are compared: the archive lists paths as UTF-8 with the
// platform's separator, invalid bytes as U+FFFD and control characters as "_".
std::string comparison_key(const std::string& path) {
    std::string key = decode_output(path);
    for (char& c : key) {
        if (static_cast<unsigned char>(c) < 0x20) c = '_';
        if (is_path_separator(c)) c = '/';
    }
    return key;
}

std::optional<std::uint32_t> parse_crc(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// A size in the listing: decimal digits that fit in 64 bits, nothing else.
std::optional<std::uintmax_t> parse_size(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uintmax_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uintmax_t>(c - '0');
        if (value > (std::numeric_limits<std::uintmax_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The archive's entries by the archiver's technical listing ("l -slt"): blocks of
// "Name = value" lines after the line of dashes, one block an entry.
HeldEntries list_archive(const fs::path& archive, const std::string& password) {
    const ProcessResult listed = run_7z({"l", "-slt", path_text(archive), kConsoleCharset, kLiteralNames, "-y"},
                                        std::nullopt, password);
    HeldEntries entries;
    std::istringstream in(listed.standard_output);
    bool in_entries = false;
    // A plain string and a flag, not std::optional: GCC 12 warns falsely on the latter here.
    std::string path;
    bool have_path = false;
    HeldEntry entry;
    auto finish = [&] {
        if (have_path) entries[comparison_key(path)].push_back(entry);
        have_path = false;
        entry = {};
    };
    for (std::string line; std::getline(in, line);) {
        if (!in_entries) {
            in_entries = line.rfind("----------", 0) == 0;
            continue;
        }
        const std::size_t equals = line.find(" = ");
        if (equals == std::string::npos) {
            if (line.empty() || line.back() != '=') continue;  // "CRC =" with nothing after
        }
        const std::string name = line.substr(0, line.find(" ="));
        const std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 3);
        if (name == "Path") {
            finish();
            path = value;
            have_path = true;
        } else if (name == "Size") {
            const std::optional<std::uintmax_t> size = value.empty() ? std::uintmax_t{0} : parse_size(value);
            if (!size) throw Error(kUnreadableListing + line + "“");
            entry.size = *size;
        } else if (name == "CRC") {
            entry.crc = parse_crc(value);
        } else if (name == "Encrypted") {
            entry.encrypted = value == "+";
        } else if (name == "Folder") {
            entry.directory = entry.directory || value == "+";
        } else if (name == "Attributes") {
            // Windows attribute letters first ("D" for a folder), then the POSIX mode.
            entry.directory = entry.directory || value.substr(0, value.find(' ')).find('D') != std::string::npos;
        }
    }
    finish();
    return entries;
}

// The first entry with data that the archive keeps unencrypted; nothing when there is none.
std::optional<std::string> first_plain_entry(const HeldEntries& entries) {
    for (const auto& [key, held] : entries)
        for (const HeldEntry& entry : held)
            if (!entry.directory && entry.size > 0 && !entry.encrypted) return key;
    return std::nullopt;
}

// True when the archive lists without a password: its header, which holds the file
// names, is plain. The password prompt then meets an empty input and the run fails.
bool header_is_plain(const fs::path& archive) {
    try {
        run_archiver({"l", path_text(archive), kConsoleCharset, kLiteralNames, "-y"}, std::nullopt,
                     std::string(), 0, {});
    } catch (const ArchiverFailure&) {
        return false;
    }
    return true;
}

// What an archive just made keeps unencrypted: the first plain entry with data, or its
// header; nothing when all is encrypted. An archive without entries has no header.
std::optional<std::string> unencrypted_part(const fs::path& archive, const HeldEntries& entries) {
    if (std::optional<std::string> plain = first_plain_entry(entries)) return plain;
    if (!entries.empty() && header_is_plain(archive)) return std::string(kPlainHeader);
    return std::nullopt;
}

// Reads every file of the listing and sums it as the archiver does; the share of the
// bytes read goes to `on_percent`.
HeldEntries read_folder(const fs::path& folder, const FolderListing& listing,
                        const std::function<void(int)>& on_percent) {
    std::uintmax_t total = 0, done = 0;
    for (const auto& [relative, entry] : listing) total += entry.directory ? 0 : entry.size;
    int last_percent = -1;
    auto report = [&] {
        if (!on_percent) return;
        const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
        if (percent != last_percent) on_percent(last_percent = std::min(percent, 100));
    };
    report();
    HeldEntries entries;
    std::vector<char> buffer(1 << 20);
    for (const auto& [relative, listed] : listing) {
        HeldEntry entry;
        entry.directory = listed.directory;
        if (!listed.directory) {
            const fs::path file = folder / relative;
            errno = 0;
            std::ifstream in(long_path(file), std::ios::binary);
            if (!in) {
                const std::error_code error(errno != 0 ? errno : EIO, std::generic_category());
                // Gone since the listing: a difference, which the listing after the lock
                // names. Anything else (locked, no right to read) is said as it is.
                if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
                    continue;
                throw_system_error(error, path_to_utf8(file));
            }
            std::uint32_t crc = 0;
            while (in) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                const auto got = static_cast<std::size_t>(in.gcount());
                crc = crc32_update(crc, buffer.data(), got);
                entry.size += got;
                done += got;
                report();
            }
            if (in.bad()) throw_system_error(std::make_error_code(std::errc::io_error), path_to_utf8(file));
            entry.crc = crc;
        }
        entries[comparison_key(path_to_utf8(relative))].push_back(entry);
    }
    return entries;
}

// What the comparison looks at in an entry: kind, size and CRC; an empty file's CRC
// is absent in the archive and 0 in the folder, and a file with data but without a CRC
// matches nothing.
std::tuple<bool, std::uintmax_t, std::int64_t> compared_part(const HeldEntry& entry) {
    if (entry.directory) return {true, 0, 0};
    if (entry.size == 0) return {false, 0, 0};
    return {false, entry.size, entry.crc ? static_cast<std::int64_t>(*entry.crc) : -1};
}

// The keys at which the archive and the folder differ, in order; empty when the archive
// holds exactly the folder. A key that two names share is a difference of its own unless
// `twins_as_multiset`: an archive packed whole from the folder holds each of those files
// as it was read, so the entries under that key are compared as a multiset.
std::vector<std::string> differences(const HeldEntries& archived, const HeldEntries& folder,
                                     bool twins_as_multiset) {
    std::set<std::string> keys;
    for (const auto& [key, held] : archived) keys.insert(key);
    for (const auto& [key, held] : folder) keys.insert(key);
    const std::vector<HeldEntry> none;
    std::vector<std::string> differing;
    for (const std::string& key : keys) {
        const auto in_archive = archived.find(key);
        const auto in_folder = folder.find(key);
        const std::vector<HeldEntry>& a = in_archive == archived.end() ? none : in_archive->second;
        const std::vector<HeldEntry>& f = in_folder == folder.end() ? none : in_folder->second;
        if (!twins_as_multiset && (a.size() > 1 || f.size() > 1)) {
            differing.push_back(key);
            continue;
        }
        std::vector<std::tuple<bool, std::uintmax_t, std::int64_t>> left, right;
        for (const HeldEntry& entry : a) left.push_back(compared_part(entry));
        for (const HeldEntry& entry : f) right.push_back(compared_part(entry));
        std::sort(left.begin(), left.end());
        std::sort(right.begin(), right.end());
        if (left != right) differing.push_back(key);
    }
    return differing;
}

[[noreturn]] void refuse_changed(const std::vector<std::string>& changed) {
    std::string message = kChangedDuringLock;
    for (std::size_t i = 0; i < changed.size() && i < kNamedEntries; ++i) {
        message += '\n';
        message += changed[i];
    }
    if (changed.size() > kNamedEntries) {
        message += "\n… und ";
        message += std::to_string(changed.size() - kNamedEntries);
        message += " weitere";
    }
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

void create_archive(const fs::path& source, const fs::path& archive, const std::string& password,
                    const ArchiveProgress& progress) {
    std::error_code error;
    if (!fs::is_directory(source, error)) throw Error(kNoSourceFolder);
    // Once, before the update could fail on it and fall back to a second refusal.
    if (!password_is_acceptable(password)) throw Error(kBadPassword);

    // Before any work: what cannot be archived safely, or not extracted again.
    const fs::path folder = absolute_path(source);
    std::vector<fs::path> refused;
    const FolderListing before = list_folder(folder, refused);
    if (!refused.empty()) refuse_links(refused);
    check_extractable(folder, before);

    // Absolute, so that the archiver, which runs inside the source folder, writes it
    // where a relative archive path points from our own working directory.
    const fs::path target = absolute_path(normalize_archive_path(path_to_utf8(archive)));
    const fs::path directory = target.parent_path();
    fs::create_directories(directory, error);
    if (error) throw_system_error(error, path_to_utf8(directory));

    std::string name = path_to_utf8(target.filename());
    const std::string stem = name.substr(0, name.size() - archive_suffix(name).size());
    remove_temporary_leftovers(directory, stem);
    const fs::path temporary = reserve_temporary_archive(directory, stem);

    // One way of making the temporary archive, tested: an update from the old archive
    // (which the archiver only reads) or the whole folder packed anew.
    auto make = [&](bool update) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        if (update) {
            // "-p" without a value: the archiver asks for the password and reads it from
            // its input, so it never shows in the process list.
            run_archiver({"u", path_text(target), ".", "-u-", std::string(kUpdateActions) + path_text(temporary),
                          "-t7z", "-p", kConsoleCharset, kLiteralNames, "-mhe=on", "-mx=7", kSolidBlocks, "-y"},
                         source, password, 2, in_phase(progress, ArchivePhase::creating));
        } else {
            run_archiver({"a", "-t7z", path_text(temporary), ".", "-p", kConsoleCharset, kLiteralNames,
                          "-mhe=on", "-mx=7", kSolidBlocks, "-y"},
                         source, password, 1, in_phase(progress, ArchivePhase::creating));
        }
        validate_7z_archive(temporary, password, progress);
        std::error_code size_error;
        const auto size = fs::file_size(temporary, size_error);
        if (size_error || size == 0) throw Error(kEmptyArchive);
    };
    // What the new archive keeps unencrypted, and where it differs from the folder.
    // 7-Zip takes a file of the same size and time for unchanged and copies the old
    // one: only reading the folder proves that the new archive holds it as it is now.
    struct Examined {
        std::optional<std::string> unencrypted;
        std::vector<std::string> differing;
    };
    auto examine = [&](bool packed_whole) {
        Examined result;
        const HeldEntries archived = list_archive(temporary, password);
        result.unencrypted = unencrypted_part(temporary, archived);
        if (result.unencrypted) return result;
        result.differing = differences(
            archived, read_folder(folder, before, in_phase(progress, ArchivePhase::comparing)), packed_whole);
        return result;
    };

    try {
        std::error_code ignored;
        bool updated = false;
        if (fs::is_regular_file(target, ignored)) {
            // An old archive with plain data is never updated: the update would copy
            // that data as it is.
            std::optional<HeldEntries> old;
            try {
                old = list_archive(target, password);
            } catch (const Error& failure) {
                log(std::string(kUpdateFailed) + cause_of(failure.message()));
            }
            const std::optional<std::string> plain = old ? first_plain_entry(*old) : std::nullopt;
            if (plain)
                log("Bisheriges Archiv enthält unverschlüsselte Daten, es wird vollständig neu erstellt: " +
                    *plain);
            if (old && !plain) {
                try {
                    make(true);
                    updated = true;
                } catch (const ArchiverFailure& failure) {
                    // A file held open or unreadable, a full disk: a full pack would take
                    // as long again and fail the same way.
                    if (failure.user_must_mend()) {
                        log("Aktualisieren des Archivs fehlgeschlagen: " + cause_of(failure.message()));
                        throw;
                    }
                    log(std::string(kUpdateFailed) + cause_of(failure.message()));
                } catch (const Error& failure) {
                    log(std::string(kUpdateFailed) + cause_of(failure.message()));
                }
            }
        }
        if (!updated) make(false);
        // A file written while the archiver read it may be in the archive torn or
        // stale: keep the old archive and let the user close the program and retry.
        auto changed_since_listing = [&] {
            std::vector<fs::path> refused_after;
            const FolderListing after = list_folder(folder, refused_after);
            std::vector<std::string> changed;
            for (const fs::path& entry : refused_after) changed.push_back(path_to_utf8(entry));
            for (std::string& entry : all_differences(before, after)) changed.push_back(std::move(entry));
            return changed;
        };
        auto refuse_if_changed = [&](std::vector<std::string> changed) {
            if (changed.empty()) return;
            log("Während der Verschlüsselung geändert: " + changed.front());
            std::sort(changed.begin(), changed.end());
            changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
            refuse_changed(changed);
        };
        Examined examined = examine(!updated);
        if (updated && (examined.unencrypted || !examined.differing.empty())) {
            if (examined.unencrypted) {
                log("Aktualisiertes Archiv ist nicht vollständig verschlüsselt, es wird vollständig neu "
                    "erstellt: " +
                    *examined.unencrypted);
            } else {
                // Changed under our hands: packing it all again would not help.
                refuse_if_changed(changed_since_listing());
                log("Aktualisiertes Archiv weicht vom Arbeitsordner ab, es wird vollständig neu erstellt: " +
                    examined.differing.front());
            }
            make(false);
            updated = false;
            examined = examine(true);
        }
        if (examined.unencrypted) throw Error(kNotEncrypted + *examined.unencrypted);
        std::vector<std::string> changed = changed_since_listing();
        // Unchanged by the listing, yet not what the archive holds: a file rewritten
        // with its old size and time while the archiver ran.
        refuse_if_changed(changed.empty() ? examined.differing : changed);
        // The archiver made it under a private umask; this holds for an archiver that
        // sets its own rights.
        fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                        error);
        if (error) throw_system_error(error, path_to_utf8(temporary));
        durable_replace(temporary, target);
        log((updated ? "Archiv aus dem bisherigen aktualisiert: " : "Archiv vollständig neu erstellt: ") +
            path_to_utf8(target));
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void extract_archive(const fs::path& archive, const fs::path& destination,
                     const std::string& password, const ArchiveProgress& progress) {
    if (!lower_equals_7z(archive_suffix(path_to_utf8(archive)))) throw Error(kNotSevenZip);
    validate_7z_archive(archive, password, progress);

    // Fill a fresh folder beside the destination and rename it into place only once the
    // archiver has succeeded: a killed or failed run never leaves a half-filled
    // working folder that a later start would take for the real one.
    const fs::path target = absolute_path(destination);
    const fs::path parent = target.parent_path();
    create_private_directories(parent);
    std::string old_prefix(1, '.');
    old_prefix += path_to_utf8(target.filename());
    old_prefix += kOldExtractMarker;
    remove_extract_leftovers(parent, old_prefix);
    const fs::path staging = create_extract_folder(parent);
    std::error_code ignored;
    try {
        // Inside the staging folder, with the archive's absolute path: "-o" would take a
        // "*" in the folder's name for the archive's name.
        run_7z({"x", path_text(absolute_path(archive)), kConsoleCharset, kLiteralNames, "-y"}, staging, password,
               in_phase(progress, ArchivePhase::extracting));
        // Callers extract only into a missing or empty folder; remove() refuses a folder
        // that has gained entries meanwhile.
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(target, error)) && !has_entries(target)) {
            fs::remove(target, error);
            if (error) throw_system_error(error, path_to_utf8(target));
        }
        rename_directory(staging, target);
    } catch (...) {
        if (!file_system::remove_tree(staging, true)) fs::remove(staging_record(), ignored);
        throw;
    }
    fs::remove(staging_record(), ignored);
}

}  // namespace kestrova
