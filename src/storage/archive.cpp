#include "storage/archive.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <system_error>

#include "storage/app_folders.hpp"
#include "storage/atomic_file.hpp"
#include "storage/error.hpp"
#include "storage/path_text.hpp"
#include "storage/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace kestrova {

namespace {

#ifdef _WIN32
constexpr const char* kArchiverName = "7zr.exe";
#else
constexpr const char* kArchiverName = "7zz";
#endif

constexpr const char* kMissingArchiver =
    "Die integrierte 7-Zip-Komponente fehlt.\n\nBitte build_exe.bat erneut ausführen.";
constexpr const char* kNoSourceFolder = "Der Arbeitsordner existiert nicht.";
constexpr const char* kEmptyArchive = "Das erzeugte Archiv ist leer oder ungültig.";
constexpr const char* kNotSevenZip =
    "Das konfigurierte Archiv ist keine .7z-Datei.\n\nBitte die Einstellungen öffnen und ein "
    ".7z-Archiv auswählen.";

// Passed with every command so the archiver reads the password from its input as UTF-8
// on every platform and writes its messages in UTF-8.
constexpr const char* kConsoleCharset = "-sccUTF-8";

constexpr const char* kBadPassword =
    "Das Passwort darf keine Zeilenumbrüche oder Steuerzeichen enthalten.";
constexpr const char* kChangedDuringLock =
    "Während der Verschlüsselung wurden Dateien geändert …: bitte schließen Sie die Programme, "
    "die Dateien im Arbeitsordner geöffnet haben, und versuchen Sie es erneut.";

// The folder that an extraction fills before it is renamed into place: a short name,
// so that a tree which fits in the working folder fits there too. Earlier versions
// named it after the working folder; their leftovers are cleared as well.
constexpr std::string_view kStagingPrefix = ".kx-";
constexpr const char* kOldExtractMarker = ".kestrova-extract-";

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
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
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
#ifdef _WIN32
        HANDLE file = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            throw_system_error(static_cast<int>(code), path_to_utf8(candidate));
        }
        CloseHandle(file);
        if (!DeleteFileW(candidate.c_str())) throw_last_error(path_to_utf8(candidate));
#else
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw_last_error(path_to_utf8(candidate));
        }
        ::close(fd);
        if (::unlink(candidate.c_str()) != 0) throw_last_error(path_to_utf8(candidate));
#endif
        return candidate;
    }
}

bool is_random_tail(const std::string& entry, std::size_t start) {
    return entry.size() >= start && is_random_token(std::string_view(entry).substr(start));
}

// A killed extraction leaves its half-filled folder behind; nothing else matches the
// staging names, so whatever does can go.
void remove_extract_leftovers(const fs::path& parent, const std::string& old_prefix) {
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = path_to_utf8(it->path().filename());
        const bool ours = (entry.rfind(kStagingPrefix, 0) == 0 && is_random_tail(entry, kStagingPrefix.size())) ||
                          (entry.rfind(old_prefix, 0) == 0 && is_random_tail(entry, old_prefix.size()));
        if (!ours) continue;
        std::error_code ignored;
        if (it->symlink_status(ignored).type() == fs::file_type::directory)
            fs::remove_all(it->path(), ignored);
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

// A new folder readable by the user alone; it will hold the plain documents.
fs::path create_extract_folder(const fs::path& parent) {
    for (;;) {
        fs::path candidate = parent / path_from_utf8(std::string(kStagingPrefix) + random_token());
#ifdef _WIN32
        if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
        if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
#else
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno == EEXIST) continue;
#endif
        throw_last_error(path_to_utf8(candidate));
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

#ifdef _WIN32
// Symbolic links and junctions; other reparse points (cloud placeholders, for one)
// are files the archiver reads like any other.
bool is_link(const fs::directory_entry& entry, const fs::file_status&) {
    const DWORD attributes = GetFileAttributesW(entry.path().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(entry.path().c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return true;  // unreadable: never followed
    FindClose(find);
    return data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

// Size and time to the 100 ns that the system keeps: the standard library's own
// reading here has whole seconds, and a rewrite within the same second would pass.
ListedEntry file_entry(const fs::directory_entry& entry, std::error_code& error) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(entry.path().c_str(), GetFileExInfoStandard, &data)) {
        error.assign(static_cast<int>(GetLastError()), std::system_category());
        return {};
    }
    ListedEntry file;
    file.size = (static_cast<std::uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    file.modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                              data.ftLastWriteTime.dwLowDateTime);
    return file;
}
#else
bool is_link(const fs::directory_entry&, const fs::file_status& status) { return fs::is_symlink(status); }

ListedEntry file_entry(const fs::directory_entry& entry, std::error_code& error) {
    ListedEntry file;
    file.size = entry.file_size(error);
    if (!error) file.modified = entry.last_write_time(error).time_since_epoch().count();
    return file;
}
#endif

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
        std::error_code error;
        fs::directory_iterator it(folder, error), end;
        for (; !error && it != end; it.increment(error)) {
            const fs::path child = relative / it->path().filename();
            const fs::file_status status = it->symlink_status(error);
            if (error) break;
            if (is_link(*it, status)) {
                refused.push_back(child);
            } else if (fs::is_directory(status)) {
                listing[child] = {true, 0, 0};
                pending.push_back(child);
            } else if (fs::is_regular_file(status)) {
                const ListedEntry file = file_entry(*it, error);
                if (error) break;
                listing[child] = file;
            } else {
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
        "Der Arbeitsordner enthält Verknüpfungen oder Sonderdateien, die nicht verschlüsselt "
        "werden können:\n";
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
#ifdef _WIN32
    // Only the certain limit: a path in the \\?\ form has at most 32767 UTF-16 units,
    // the prefix included. Shorter limits are the long-path handling's to lift.
    const std::size_t longest = 32767 - 4;
#else
    const long name_max = ::pathconf(parent.c_str(), _PC_NAME_MAX);
    if (name_max > 0 && staging_name > static_cast<std::size_t>(name_max))
        throw_system_error(std::make_error_code(std::errc::filename_too_long), path_to_utf8(parent));
    const long path_max = ::pathconf(parent.c_str(), _PC_PATH_MAX);
    if (path_max <= 0) return;  // no limit
    const std::size_t longest = static_cast<std::size_t>(path_max) - 1;  // it counts the NUL
#endif
    for (const auto& [relative, entry] : listing) {
        if (base + 1 + relative.native().size() <= longest) continue;
        throw Error(
            "Der Pfad dieser Datei ist zu lang, um nach der Verschlüsselung wieder entpackt zu "
            "werden:\n\n" +
            path_to_utf8(source / relative) +
            "\n\nBitte kürzen Sie Ordner- oder Dateinamen und versuchen Sie es erneut.");
    }
}

// The first entry that differs between two listings, for the log.
fs::path first_difference(const FolderListing& before, const FolderListing& after) {
    for (const auto& [relative, entry] : before) {
        auto found = after.find(relative);
        if (found == after.end() || !(found->second == entry)) return relative;
    }
    for (const auto& [relative, entry] : after)
        if (!before.contains(relative)) return relative;
    return {};
}

fs::path absolute_path(const fs::path& path) {
    std::error_code error;
#ifdef _WIN32
    // GCC's std::filesystem takes \\server\share\x for \server\share\x on the current
    // drive; a network path is absolute already.
    const std::wstring& text = path.native();
    const bool network = text.size() > 2 && (text[0] == L'\\' || text[0] == L'/') &&
                         (text[1] == L'\\' || text[1] == L'/');
    fs::path result = network ? path : fs::absolute(path, error);
#else
    fs::path result = fs::absolute(path, error);
#endif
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

ProcessResult run_7z(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd,
                     const std::optional<std::string>& password,
                     const std::function<void(int)>& on_percent) {
    if (password && !password_is_acceptable(*password)) throw Error(kBadPassword);
    const fs::path executable = seven_zip_path();
    std::error_code error;
    if (!fs::exists(executable, error)) throw Error(kMissingArchiver);

    // "\n" only: a "\r" would become part of the password.
    std::optional<std::string> input;
    if (password) input = *password + "\n";
    ProcessResult raw;
    if (on_percent) {
        std::vector<std::string> with_progress = arguments;
        with_progress.push_back("-bsp1");
        PercentParser parser(on_percent);
        raw = run_process(executable, with_progress, cwd, input, ARCHIVER_CREATION_FLAGS,
                          [&parser](std::string_view chunk) { parser.feed(chunk); });
        raw.standard_output = as_terminal_shows(raw.standard_output);
    } else {
        raw = run_process(executable, arguments, cwd, input, ARCHIVER_CREATION_FLAGS);
    }

    ProcessResult result;
    result.exit_code = raw.exit_code;
    result.standard_output = decode_output(raw.standard_output);
    result.standard_error = decode_output(raw.standard_error);

    log("7-Zip Exit " + std::to_string(result.exit_code) + ": " + logged_arguments(arguments));

    if (result.exit_code != 0) {
        std::string message =
            trim_unicode_space(result.standard_output + "\n" + result.standard_error);
        if (message.empty()) message = "7-Zip-Fehlercode " + std::to_string(result.exit_code);
        throw Error(message);
    }
    return result;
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
    run_7z({"t", path_text(archive), kConsoleCharset, "-y"}, std::nullopt, password,
           in_phase(progress, ArchivePhase::testing));
}

void create_archive(const fs::path& source, const fs::path& archive, const std::string& password,
                    const ArchiveProgress& progress) {
    std::error_code error;
    if (!fs::is_directory(source, error)) throw Error(kNoSourceFolder);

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
    try {
        // "-p" without a value: the archiver asks for the password and reads it from
        // its input, so it never shows in the process list.
        run_7z({"a", "-t7z", path_text(temporary), ".", "-p", kConsoleCharset, "-mhe=on", "-mx=7",
                "-y"},
               source, password, in_phase(progress, ArchivePhase::creating));
        validate_7z_archive(temporary, password, progress);
        std::error_code size_error;
        const auto size = fs::file_size(temporary, size_error);
        if (size_error || size == 0) throw Error(kEmptyArchive);
        // A file written while the archiver read it may be in the archive torn or
        // stale: keep the old archive and let the user close the program and retry.
        std::vector<fs::path> refused_after;
        const FolderListing after = list_folder(folder, refused_after);
        if (after != before || !refused_after.empty()) {
            const fs::path changed =
                refused_after.empty() ? first_difference(before, after) : refused_after.front();
            log("Während der Verschlüsselung geändert: " + path_to_utf8(changed));
            throw Error(kChangedDuringLock);
        }
        durable_replace(temporary, target);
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
    try {
        run_7z({"x", path_text(archive), "-o" + path_text(staging), kConsoleCharset, "-y"},
               std::nullopt, password, in_phase(progress, ArchivePhase::extracting));
        // Callers extract only into a missing or empty folder; remove() refuses a folder
        // that has gained entries meanwhile.
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(target, error)) && !has_entries(target)) {
            fs::remove(target, error);
            if (error) throw_system_error(error, path_to_utf8(target));
        }
        rename_directory(staging, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
}

}  // namespace kestrova
