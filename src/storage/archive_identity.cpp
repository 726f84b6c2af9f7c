#include "storage/archive_identity.hpp"

#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "storage/app_folders.hpp"
#include "system/atomic_file.hpp"
#include "system/error.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

ArchiveIdentity archive_identity(const fs::path& archive) {
    ArchiveIdentity identity;
    file_system::EntryStatus status;
    const std::error_code error = file_system::entry_status(archive, true, status);
    if (status.type == fs::file_type::not_found) return identity;
    if (error) throw_system_error(error, path_to_utf8(archive));
    if (status.type != fs::file_type::regular)
        throw Error("Am Ort des Archivs liegt keine Datei: " + path_to_utf8(archive));
    identity.present = true;
    identity.size = status.size;
    identity.modified = status.modified;

    std::ifstream in(long_path(archive), std::ios::binary);
    if (!in) throw Error("Das Archiv konnte nicht gelesen werden: " + path_to_utf8(archive));
    identity.head.resize(ARCHIVE_HEAD_BYTES);
    in.read(identity.head.data(), static_cast<std::streamsize>(identity.head.size()));
    if (in.bad()) throw Error("Das Archiv konnte nicht gelesen werden: " + path_to_utf8(archive));
    identity.head.resize(static_cast<std::size_t>(in.gcount()));
    return identity;
}

// ---------------------------------------------------------------------------------------
// The record of the opened archive.

namespace {

const char* const HEX_DIGITS = "0123456789abcdef";

std::string to_hex(const std::string& bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        hex += HEX_DIGITS[value >> 4];
        hex += HEX_DIGITS[value & 0x0f];
    }
    return hex;
}

int hex_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

std::optional<std::string> from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0 || hex.size() > ARCHIVE_HEAD_BYTES * 2) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

Error unreadable_record() {
    return Error("Der Eintrag des geöffneten Archivs ist unlesbar: " +
                 path_to_utf8(opened_archive_record()));
}

}  // namespace

fs::path opened_archive_record() { return APPDATA() / "opened-archive.json"; }

void record_opened_archive(const fs::path& archive, const ArchiveIdentity& identity) {
    nlohmann::json record = {
        {"archive", path_to_utf8(archive)},
        {"present", identity.present},
        {"size", identity.size},
        // The file system's own count, as this build reads it: compared only with itself.
        {"modified", static_cast<std::int64_t>(identity.modified.time_since_epoch().count())},
        {"head", to_hex(identity.head)},
    };
    std::string text;
    try {
        text = record.dump(2);
    } catch (const nlohmann::json::exception& e) {
        throw Error("Der Pfad lässt sich nicht aufzeichnen: " + std::string(e.what()));
    }
    create_private_directories(APPDATA());
    fs::path temporary = opened_archive_record();
    temporary += ".tmp";
    write_file_atomically(temporary, opened_archive_record(), text, true);
}

std::optional<ArchiveIdentity> recorded_opened_archive(const fs::path& archive) {
    const fs::path file = opened_archive_record();
    file_system::EntryStatus status;
    const std::error_code error = file_system::entry_status(file, true, status);
    if (status.type == fs::file_type::not_found) return std::nullopt;
    if (error) throw_system_error(error, path_to_utf8(file));

    std::ifstream in(long_path(file), std::ios::binary);
    if (!in) throw unreadable_record();
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw unreadable_record();
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) throw unreadable_record();
    const auto field = [&](const char* key) -> const nlohmann::json& {
        const auto found = record.find(key);
        if (found == record.end()) throw unreadable_record();
        return *found;
    };

    const nlohmann::json& path = field("archive");
    const nlohmann::json& present = field("present");
    if (!path.is_string() || !present.is_boolean()) throw unreadable_record();
    ArchiveIdentity identity;
    if (path_from_utf8(path.get<std::string>()) != archive) return identity;
    if (!present.get<bool>()) return identity;

    const nlohmann::json& size = field("size");
    const nlohmann::json& modified = field("modified");
    const nlohmann::json& head = field("head");
    if (!size.is_number_unsigned() || !modified.is_number_integer() || !head.is_string())
        throw unreadable_record();
    const auto bytes = from_hex(head.get<std::string>());
    if (!bytes) throw unreadable_record();
    identity.present = true;
    identity.size = size.get<std::uintmax_t>();
    identity.modified = fs::file_time_type(fs::file_time_type::duration(
        static_cast<fs::file_time_type::rep>(modified.get<std::int64_t>())));
    identity.head = *bytes;
    return identity;
}

void forget_opened_archive() {
    std::error_code error;
    fs::remove(opened_archive_record(), error);
    if (error) throw_system_error(error, path_to_utf8(opened_archive_record()));
}

void keep_opened_archive_record(const fs::path& archive, const ArchiveIdentity& identity) noexcept {
    try {
        record_opened_archive(archive, identity);
    } catch (const std::exception& error) {
        log(std::string("Das geöffnete Archiv konnte nicht aufgezeichnet werden: ") + error.what());
    } catch (...) {
    }
}

}  // namespace kestrova
