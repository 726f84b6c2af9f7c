#include "storage/archive_identity.hpp"

#include <fstream>
#include <system_error>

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

}  // namespace kestrova
