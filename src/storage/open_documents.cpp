// Documents still open before a lock: the office owner files found while listing the
// folder, and the system's own view of held files (open_documents_posix.cpp,
// open_documents_windows.cpp).

#include "storage/open_documents.hpp"


#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "storage/app_folders.hpp"
#include "storage/folder_scan.hpp"
#include "storage/open_documents_platform.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;
using Native = fs::path::string_type;

const std::string LIBREOFFICE = "LibreOffice";
const std::string MICROSOFT_OFFICE = "Microsoft Office";

// ".~lock.NAME#" marks NAME as open in LibreOffice; "~$NAME" in Microsoft Office.
const Native LIBREOFFICE_PREFIX = fs::path(".~lock.").native();
const Native LIBREOFFICE_SUFFIX = fs::path("#").native();
const Native MICROSOFT_PREFIX = fs::path("~$").native();

bool starts_with(const Native& text, const Native& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const Native& text, const Native& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_libreoffice_owner(const Native& name) {
    return name.size() > LIBREOFFICE_PREFIX.size() + LIBREOFFICE_SUFFIX.size() &&
           starts_with(name, LIBREOFFICE_PREFIX) && ends_with(name, LIBREOFFICE_SUFFIX);
}

bool is_microsoft_owner(const Native& name) {
    return name.size() > MICROSOFT_PREFIX.size() && starts_with(name, MICROSOFT_PREFIX);
}

std::size_t code_points(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(
        utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Word shortens long names in its owner file: "~$ndigung.docx" for "Kündigung.docx" (the
// first one or two characters give way to "~$"); Excel and PowerPoint keep the whole name.
bool microsoft_owner_names(std::string_view rest, std::string_view name) {
    if (name.size() < rest.size() || name.substr(name.size() - rest.size()) != rest) return false;
    return code_points(name.substr(0, name.size() - rest.size())) <= 2;
}

struct Listing {
    std::vector<fs::path> documents;
    std::unordered_set<Native> document_set;
    std::vector<fs::path> libreoffice_owners;
    std::vector<fs::path> microsoft_owners;
    bool complete = true;
};

Listing list_documents(const fs::path& folder, Clock::time_point deadline) {
    Listing listing;
    // The lock's own listing, which reaches past MAX_PATH on Windows too. Links inside the
    // folder are archived as links: the documents behind them are not the folder's.
    std::vector<fs::path> refused;
    for (const auto& [relative, entry] : list_folder(folder, refused)) {
        if (entry.directory) continue;
        const fs::path path = folder / relative;
        const Native name = path.filename().native();
        if (is_libreoffice_owner(name)) {
            listing.libreoffice_owners.push_back(path);
        } else if (is_microsoft_owner(name)) {
            listing.microsoft_owners.push_back(path);
        } else {
            listing.document_set.insert(path.native());
            listing.documents.push_back(path);
        }
    }
    if (Clock::now() > deadline) listing.complete = false;
    return listing;
}

class Found {
public:
    void add(const fs::path& document, const std::string& program) {
        auto& programs = programs_[document.native()];
        if (std::find(programs.begin(), programs.end(), program) == programs.end())
            programs.push_back(program);
    }

    std::vector<OpenDocument> result(const fs::path& folder) const {
        std::vector<OpenDocument> documents;
        documents.reserve(programs_.size());
        for (const auto& [path, programs] : programs_) {
            std::string joined;
            for (const std::string& program : programs) joined += (joined.empty() ? "" : ", ") + program;
            documents.push_back({fs::path(path).lexically_relative(folder), joined});
        }
        return documents;
    }

private:
    std::map<Native, std::vector<std::string>> programs_;
};

// The documents that an owner file names, as far as they exist.
void add_marked(const Listing& listing, Found& found) {
    for (const fs::path& owner : listing.libreoffice_owners) {
        const Native name = owner.filename().native();
        const Native document = name.substr(LIBREOFFICE_PREFIX.size(),
                                            name.size() - LIBREOFFICE_PREFIX.size() -
                                                LIBREOFFICE_SUFFIX.size());
        const fs::path path = owner.parent_path() / document;
        if (listing.document_set.count(path.native())) found.add(path, LIBREOFFICE);
    }
    for (const fs::path& owner : listing.microsoft_owners) {
        const std::string rest = path_to_utf8(owner.filename()).substr(2);
        // Owner files are few; their folder is looked through again for each.
        std::error_code error;
        for (fs::directory_iterator it(owner.parent_path(), error), end; !error && it != end;
             it.increment(error)) {
            const fs::path& path = it->path();
            if (!listing.document_set.count(path.native())) continue;
            if (microsoft_owner_names(rest, path_to_utf8(path.filename())))
                found.add(path, MICROSOFT_OFFICE);
        }
    }
}

}  // namespace

std::vector<OpenDocument> find_open_documents(const fs::path& folder,
                                              std::chrono::milliseconds time_limit) {
    // The system names held files with links resolved.
    const fs::path root = resolved_absolute(folder);
    const Listing listing = list_documents(root, Clock::now() + time_limit);
    if (!listing.complete)
        log("Prüfung auf geöffnete Dokumente: Auflisten nach " +
            std::to_string(time_limit.count()) + " ms abgebrochen, nach " +
            std::to_string(listing.documents.size()) + " Dateien");

    Found found;
    add_marked(listing, found);
    try {
        const SystemView view = held_files(root, listing.documents, Clock::now() + time_limit);
        if (!view.stopped.empty()) log("Prüfung auf geöffnete Dokumente unvollständig: " + view.stopped);
        for (const HeldFile& held : view.held) {
            // Owner files, folders and files that are gone are no documents.
            if (listing.document_set.count(held.path.native())) {
                found.add(held.path, held.program);
            } else if (!listing.complete) {
                std::error_code error;
                const Native name = held.path.filename().native();
                if (fs::is_regular_file(held.path, error) && !is_libreoffice_owner(name) &&
                    !is_microsoft_owner(name))
                    found.add(held.path, held.program);
            }
        }
    } catch (const std::exception& failure) {
        // The owner files still say something; the lock must not wait for a view it
        // cannot have.
        log(std::string("Prüfung auf geöffnete Dokumente unvollständig: ") + failure.what());
    }
    return found.result(root);
}

}  // namespace kestrova
