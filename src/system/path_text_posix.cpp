/*
 * POSIX versions of the platform-dependent path functions: paths need no prefix here, and
 * components compare with letter case.
 */
#include "path_text.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace kestrova {

fs::path resolved_absolute(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    // Links could not be resolved, for example because they form a loop, so only the text is
    // normalised.
    if (error) return absolute.lexically_normal();
    return resolved;
}

bool same_path_component(const fs::path& a, const fs::path& b) { return a == b; }

bool has_entries(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return false;
    fs::directory_iterator it(folder, error);
    return !error && it != fs::directory_iterator();
}

bool is_network_path(const fs::path&) { return false; }

fs::path long_path(const fs::path& path) { return path; }

}  // namespace kestrova
