#include "storage/archive_listing.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

#include "storage/archiver.hpp"
#include "system/crc32.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

constexpr const char* kUnreadableListing = "Die Auflistung des Archivs ist fehlerhaft: „";
// What unencrypted_part names when the file names can be listed without the password.
constexpr const char* kPlainHeader = "Dateiliste";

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

// What the comparison looks at in an entry: kind, size and CRC; an empty file's CRC
// is absent in the archive and 0 in the folder, and a file with data but without a CRC
// matches nothing.
std::tuple<bool, std::uintmax_t, std::int64_t> compared_part(const HeldEntry& entry) {
    if (entry.directory) return {true, 0, 0};
    if (entry.size == 0) return {false, 0, 0};
    return {false, entry.size, entry.crc ? static_cast<std::int64_t>(*entry.crc) : -1};
}

}  // namespace

HeldEntries parse_listing(std::string_view listing) {
    HeldEntries entries;
    std::istringstream in{std::string(listing)};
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
            entry.path = value;
            have_path = true;
        } else if (name == "Size") {
            const std::optional<std::uintmax_t> size = value.empty() ? std::uintmax_t{0} : parse_size(value);
            if (!size) throw Error(kUnreadableListing + line + "“");
            entry.size = *size;
        } else if (name == "CRC") {
            entry.crc = parse_crc(value);
        } else if (name == "Block") {
            if (!value.empty()) {
                const std::optional<std::uintmax_t> block = parse_size(value);
                if (!block) throw Error(kUnreadableListing + line + "“");
                entry.block = *block;
            }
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

HeldEntries list_archive(const fs::path& archive, const std::string& password) {
    return parse_listing(run_7z({"l", "-slt", path_text(archive), kConsoleCharset, kLiteralNames, "-y"},
                                std::nullopt, password)
                             .standard_output);
}

std::optional<std::string> first_plain_entry(const HeldEntries& entries) {
    for (const auto& [key, held] : entries)
        for (const HeldEntry& entry : held)
            if (!entry.directory && entry.size > 0 && !entry.encrypted) return key;
    return std::nullopt;
}

std::optional<std::string> unencrypted_part(const fs::path& archive, const HeldEntries& entries) {
    if (std::optional<std::string> plain = first_plain_entry(entries)) return plain;
    if (!entries.empty() && header_is_plain(archive)) return std::string(kPlainHeader);
    return std::nullopt;
}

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

std::vector<std::string> missing_after_extraction(const HeldEntries& archived, const FolderListing& extracted) {
    std::map<std::string, std::vector<std::pair<bool, std::uintmax_t>>> made;
    for (const auto& [relative, entry] : extracted)
        made[comparison_key(path_to_utf8(relative))].emplace_back(entry.directory, entry.directory ? 0 : entry.size);
    std::vector<std::string> missing;
    for (const auto& [key, held] : archived) {
        std::vector<std::pair<bool, std::uintmax_t>> wanted;
        for (const HeldEntry& entry : held) wanted.emplace_back(entry.directory, entry.directory ? 0 : entry.size);
        const auto found = made.find(key);
        std::vector<std::pair<bool, std::uintmax_t>> there;
        if (found != made.end()) there = found->second;
        std::sort(wanted.begin(), wanted.end());
        std::sort(there.begin(), there.end());
        if (wanted != there) missing.push_back(key);
    }
    return missing;
}

}  // namespace kestrova
