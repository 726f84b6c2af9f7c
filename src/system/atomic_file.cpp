#include "atomic_file.hpp"

#include "atomic_file_platform.hpp"
#include "error.hpp"
#include "path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

void rename_with_retry(const fs::path& from, const fs::path& to, RenameMode mode) {
    if (const std::error_code error = try_rename_with_retry(from, to, mode))
        throw_system_error(error, path_to_utf8(to));
}

void rename_directory(const fs::path& from, const fs::path& to) {
    // Like the Windows call, never replace an existing (empty) directory.
    rename_with_retry(from, to, RenameMode::no_replace);
    atomic_file_platform::make_rename_durable(from, to);
}

}  // namespace kestrova
