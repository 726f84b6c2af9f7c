#include "storage/archive.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/archive_listing.hpp"
#include "storage/archive_parallel.hpp"
#include "storage/archive_staging.hpp"
#include "storage/archiver.hpp"
#include "storage/desktop_traces.hpp"
#include "storage/folder_scan.hpp"
#include "system/atomic_file.hpp"
#include "system/error.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

constexpr const char* kNoSourceFolder = "Der Arbeitsordner existiert nicht.";
constexpr const char* kEmptyArchive = "Das erzeugte Archiv ist leer oder ungültig.";
constexpr const char* kNotSevenZip =
    "Das konfigurierte Archiv ist keine .7z-Datei.\n\nBitte die Einstellungen öffnen und ein "
    ".7z-Archiv auswählen.";
constexpr const char* kNotEncrypted = "Das erzeugte Archiv ist nicht vollständig verschlüsselt: ";
constexpr const char* kIncomplete = "Das Archiv wurde nicht vollständig entpackt: ";
constexpr const char* kUpdateFailed =
    "Aktualisieren des Archivs fehlgeschlagen, es wird vollständig neu erstellt: ";

// Small solid blocks: an update copies every block that holds no change as it is, so
// its work follows the change, not the folder; the size costs about 0.1 %.
constexpr const char* kSolidBlocks = "-ms=4m";
// LZMA2 in 512 KB chunks, each coded on its own: the archiver packs and decodes a block
// on several threads. It codes one block at a time, so the chunks in a block bound how
// many cores a pack of the whole folder keeps busy: of 8 cores, about four with 1 MB
// chunks, five or six with 512 KB (1 GB of documents: 51 s without chunks, 19 s with
// 1 MB, 15 s with 512 KB). The cost is about 0.15 % more size on documents, 4 % on
// plain text. Archives made with other chunks or none open and update as before; their
// copied blocks keep their old coding.
constexpr const char* kChunks = "-m0=lzma2:c=512k";
// 7-Zip's update into a new archive: files gone from the folder are dropped, new and
// changed ones packed, unchanged ones copied from the old archive.
constexpr std::string_view kUpdateActions = "-up0q0r2x2y2z1w2!";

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

fs::path absolute_path(const fs::path& path) {
    std::error_code error;
    fs::path result = is_network_path(path) ? path : fs::absolute(path, error);
    if (error) throw_system_error(error, path_to_utf8(path));
    // "/x/work/" names the folder "work".
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

// The folders of `path` that do not exist yet, the outermost first.
std::vector<fs::path> missing_folders(const fs::path& path) {
    std::vector<fs::path> missing;
    std::error_code ignored;
    for (fs::path at = path; !at.empty() && !fs::exists(fs::symlink_status(at, ignored)); at = at.parent_path()) {
        missing.insert(missing.begin(), at);
        if (at == at.parent_path()) break;
    }
    return missing;
}

// The percentages of one archiver run, reported under `phase`; nothing without a
// progress callback.
std::function<void(int)> in_phase(const ArchiveProgress& progress, ArchivePhase phase) {
    if (!progress) return {};
    return [&progress, phase](int percent) { progress(phase, percent); };
}

}  // namespace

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

void validate_7z_archive(const fs::path& archive, const std::string& password,
                         const ArchiveProgress& progress) {
    // No "-p" at all: a bare one would mean the empty password; the password comes on
    // standard input when the archive asks for it.
    run_7z({"t", path_text(archive), kConsoleCharset, kLiteralNames, "-y"}, std::nullopt, password,
           in_phase(progress, ArchivePhase::testing));
}

namespace {

// The old archive may be updated into the new one when it lists with the password and
// keeps no data unencrypted: the update would copy that data as it is.
bool old_archive_may_be_updated(const fs::path& target, const std::string& password) {
    std::error_code ignored;
    if (!fs::is_regular_file(target, ignored)) return false;
    HeldEntries old;
    try {
        old = list_archive(target, password);
    } catch (const Error& failure) {
        log(std::string(kUpdateFailed) + text_for_log(cause_of(failure.message())));
        return false;
    }
    if (const std::optional<std::string> plain = first_plain_entry(old)) {
        log("Bisheriges Archiv enthält unverschlüsselte Daten, es wird vollständig neu erstellt: " +
            documents_for_log({*plain}));
        return false;
    }
    return true;
}

// The working folder could not be read for the comparison (a file locked, no right to
// read it): no second pack would read it either.
class FolderUnread : public Error {
public:
    using Error::Error;
};

// What a new archive keeps unencrypted, and where it differs from the folder.
struct Examined {
    std::optional<std::string> unencrypted;
    std::vector<std::string> differing;
    bool proven() const { return !unencrypted && differing.empty(); }
};

// One lock of `folder` (listed as `before`) into `target`, by way of the temporary
// archive beside it.
class Lock {
public:
    Lock(const fs::path& source, const fs::path& folder, const FolderListing& before, const fs::path& target,
         const fs::path& temporary, const std::string& password, const ArchiveProgress& progress)
        : source_(source), folder_(folder), before_(before), target_(target), temporary_(temporary),
          password_(password), progress_(progress) {}

    // Makes the temporary archive by an update from the old archive (which the archiver
    // only reads) or by packing the whole folder anew, then tests it and reads the
    // folder beside the test: what it keeps unencrypted, and where it differs from the
    // folder.
    Examined make(bool update) {
        std::error_code ignored;
        fs::remove(temporary_, ignored);
        // "-p" without a value: the archiver asks for the password and reads it from its
        // input, so it never shows in the process list.
        std::vector<std::string> arguments =
            update ? std::vector<std::string>{"u", path_text(target_), ".", "-u-",
                                              std::string(kUpdateActions) + path_text(temporary_), "-t7z"}
                   : std::vector<std::string>{"a", "-t7z", path_text(temporary_), "."};
        for (const char* option :
             {"-p", kConsoleCharset, kLiteralNames, "-mhe=on", "-mx=7", kSolidBlocks, kChunks, "-y"})
            arguments.emplace_back(option);
        // Top level only ("-x!", not "-xr!"): a marker of the user's own in a subfolder is theirs.
        if (has_own_indexer_marker(folder_)) arguments.push_back(std::string("-x!") + INDEXER_MARKER);
        run_archiver(arguments, source_, password_, update ? 2 : 1, in_phase(progress_, ArchivePhase::creating));
        std::error_code size_error;
        const auto size = fs::file_size(temporary_, size_error);
        if (size_error || size == 0) throw Error(kEmptyArchive);
        return examine(!update);
    }

    // The update; nothing when it failed in a way that packing the whole folder may cure.
    std::optional<Examined> update() {
        try {
            return make(true);
        } catch (const FolderUnread&) {
            throw;  // the folder, not the update: a full pack would fail the same way
        } catch (const ArchiverFailure& failure) {
            // A file held open or unreadable, a full disk: a full pack would take
            // as long again and fail the same way.
            if (failure.user_must_mend()) {
                log("Aktualisieren des Archivs fehlgeschlagen: " + text_for_log(cause_of(failure.message())));
                throw;
            }
            log(std::string(kUpdateFailed) + text_for_log(cause_of(failure.message())));
        } catch (const Error& failure) {
            log(std::string(kUpdateFailed) + text_for_log(cause_of(failure.message())));
        }
        return std::nullopt;
    }

    // Why an update that was not proven is packed anew; throws when the folder changed
    // under our hands, since packing it all again would not help.
    void explain_repack(const Examined& examined) const {
        if (examined.unencrypted) {
            log("Aktualisiertes Archiv ist nicht vollständig verschlüsselt, es wird vollständig neu "
                "erstellt: " +
                documents_for_log({*examined.unencrypted}));
            return;
        }
        refuse_if_changed(changed_since(folder_, before_));
        log("Aktualisiertes Archiv weicht vom Arbeitsordner ab, es wird vollständig neu erstellt: " +
            documents_for_log({examined.differing.front()}));
    }

    // Throws unless the new archive is encrypted and holds the folder as it still is. A
    // file written while the archiver read it may be in the archive torn or stale: the
    // old archive stays, and the user closes the program and retries.
    void prove(const Examined& examined) const {
        if (examined.unencrypted) throw Error(kNotEncrypted + *examined.unencrypted);
        std::vector<std::string> changed = changed_since(folder_, before_);
        // Unchanged by the listing, yet not what the archive holds: a file rewritten
        // with its old size and time while the archiver ran.
        refuse_if_changed(changed.empty() ? examined.differing : changed);
    }

    // The proven archive takes the old one's place.
    void replace(bool updated) const {
        // The archiver made it under a private umask; this holds for an archiver that
        // sets its own rights.
        std::error_code error;
        fs::permissions(temporary_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                        error);
        if (error) throw_system_error(error, path_to_utf8(temporary_));
        durable_replace(temporary_, target_);
        log((updated ? "Archiv aus dem bisherigen aktualisiert: " : "Archiv vollständig neu erstellt: ") +
            path_to_utf8(target_));
    }

private:
    // 7-Zip takes a file of the same size and time for unchanged and copies the old
    // one: only reading the folder proves that the new archive holds it as it is now.
    // The test covers every block, the copied ones too (a byte flipped in the old
    // archive shows there), split over the cores, with the folder read beside it.
    Examined examine(bool packed_whole) const {
        Examined result;
        const HeldEntries archived = list_archive(temporary_, password_);
        result.unencrypted = unencrypted_part(temporary_, archived);
        if (result.unencrypted) return result;
        std::uintmax_t folder_bytes = 0;
        for (const auto& [relative, entry] : before_) folder_bytes += entry.directory ? 0 : entry.size;
        HeldEntries folder;
        const BesideWork read{[&](const std::function<void(int)>& on_percent) {
                                  try {
                                      folder = read_folder(folder_, before_, on_percent);
                                  } catch (const Error& failure) {
                                      throw FolderUnread(failure.message());
                                  }
                              },
                              folder_bytes};
        std::function<void(int)> on_percent;
        if (progress_) on_percent = [this](int percent) { progress_(ArchivePhase::testing, percent); };
        run_split("t", temporary_, std::nullopt, password_, split_by_block(archived, usable_cores()), on_percent,
                  read);
        result.differing = differences(archived, folder, packed_whole);
        return result;
    }

    const fs::path& source_;
    const fs::path& folder_;
    const FolderListing& before_;
    const fs::path& target_;
    const fs::path& temporary_;
    const std::string& password_;
    const ArchiveProgress& progress_;
};

}  // namespace

void create_archive(const fs::path& source, const fs::path& archive, const std::string& password,
                    const ArchiveProgress& progress, const std::function<void()>& before_replace) {
    std::error_code error;
    if (!fs::is_directory(source, error)) throw Error(kNoSourceFolder);
    // Once, before the update could fail on it and fall back to a second refusal.
    check_password(password);

    // Before any work: what cannot be archived safely, or not extracted again.
    const fs::path folder = absolute_path(source);
    const FolderListing before = list_lockable_folder(folder);

    // Absolute, so that the archiver, which runs inside the source folder, writes it
    // where a relative archive path points from our own working directory.
    const fs::path target = absolute_path(normalize_archive_path(path_to_utf8(archive)));
    const fs::path directory = target.parent_path();
    fs::create_directories(directory, error);
    if (error) throw_system_error(error, path_to_utf8(directory));
    const std::string name = path_to_utf8(target.filename());
    const fs::path temporary =
        prepare_temporary_archive(directory, name.substr(0, name.size() - archive_suffix(name).size()));

    Lock lock(source, folder, before, target, temporary, password, progress);
    try {
        std::optional<Examined> examined;
        if (old_archive_may_be_updated(target, password)) examined = lock.update();
        bool updated = examined.has_value();
        if (!updated) examined = lock.make(false);
        if (updated && !examined->proven()) {
            lock.explain_repack(*examined);
            examined = lock.make(false);
            updated = false;
        }
        lock.prove(*examined);
        if (before_replace) before_replace();
        lock.replace(updated);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void extract_archive(const fs::path& archive, const fs::path& destination,
                     const std::string& password, const ArchiveProgress& progress) {
    if (!lower_equals_7z(archive_suffix(path_to_utf8(archive)))) throw Error(kNotSevenZip);
    // The listing needs the password for the names: a wrong one, or an archive that is
    // damaged or missing, fails here, before any folder is made.
    const HeldEntries entries = list_archive(archive, password);

    // Fill a fresh folder beside the destination and rename it into place only once the
    // archiver has succeeded: the extraction checks every CRC, so the archive is decoded
    // once, and a killed or failed run never leaves a half-filled working folder that a
    // later start would take for the real one.
    const fs::path target = absolute_path(destination);
    const std::vector<fs::path> made_folders = missing_folders(target.parent_path());
    const fs::path staging = prepare_extract_folder(target);
    try {
        std::function<void(int)> on_percent;
        if (progress) on_percent = [&progress](int percent) { progress(ArchivePhase::extracting, percent); };
        // Inside the staging folder, with the archive's absolute path: "-o" would take a
        // "*" in the folder's name for the archive's name.
        run_split("x", absolute_path(archive), staging, password, split_by_block(entries, usable_cores()),
                  on_percent);
        // The parts name their files one by one: a name the archiver took otherwise than
        // it was meant would leave a file out, and the next lock would drop it.
        std::vector<fs::path> refused;
        std::vector<std::string> missing = missing_after_extraction(entries, list_folder(staging, refused));
        // Links and special files that an archive made elsewhere holds are there, whatever
        // their size (a lock refuses them later, naming them).
        std::erase_if(missing, [&](const std::string& key) {
            return std::any_of(refused.begin(), refused.end(), [&](const fs::path& entry) {
                std::string text = path_to_utf8(entry);
                std::replace_if(text.begin(), text.end(), [](char c) { return is_path_separator(c); }, '/');
                return text == key;
            });
        });
        if (!missing.empty()) throw Error(kIncomplete + missing.front());
        // Callers extract only into a missing or empty folder; remove() refuses a folder
        // that has gained entries meanwhile.
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(target, error)) && !has_entries(target)) {
            fs::remove(target, error);
            if (error) throw_system_error(error, path_to_utf8(target));
        }
        rename_directory(staging, target);
    } catch (...) {
        discard_extract_folder(staging);
        // A damaged archive leaves no new folder behind, not even the parents it made.
        for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it) {
            std::error_code ignored;
            fs::remove(*it, ignored);
        }
        throw;
    }
    forget_extract_folder(staging);
}

}  // namespace kestrova
