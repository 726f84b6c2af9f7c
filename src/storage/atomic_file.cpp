/*
 * Turns an error code from try_rename_with_retry into an exception built with the target path;
 * success returns silently.
 */
#include "storage/atomic_file.hpp"

#include "storage/error.hpp"
#include "storage/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

void rename_with_retry(const fs::path& from, const fs::path& to, RenameMode mode) {
    if (const std::error_code error = try_rename_with_retry(from, to, mode))
        throw_system_error(error, path_to_utf8(to));
}

}  // namespace kestrova
