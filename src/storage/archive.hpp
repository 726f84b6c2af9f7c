#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/process.hpp"

namespace kestrova {

// The archiver: resource_path("tools/7zr.exe") (Windows) or "tools/7zz" (elsewhere)
// when that file exists, otherwise the same name under the executable's folder
// (returned whether it exists or not).
std::filesystem::path seven_zip_path();

// Trims Unicode white space, cleans the text as path text and forces the ".7z" suffix.
std::filesystem::path normalize_archive_path(std::string_view value);

// The suffix of a path's last component: from its last dot on, unless that dot is the
// first or last character of the component (then empty).
std::string archive_suffix(std::string_view path_text);

// Runs the archiver with `arguments`; `password`, when given, is written to its
// standard input (never on the command line). Logs "7-Zip Exit {code}: {first three
// arguments}" and throws Error unless the exit code is 0.
ProcessResult run_7z(const std::vector<std::string>& arguments,
                     const std::optional<std::filesystem::path>& cwd = std::nullopt,
                     const std::optional<std::string>& password = std::nullopt);

void validate_7z_archive(const std::filesystem::path& archive, const std::string& password);
void create_archive(const std::filesystem::path& source, const std::filesystem::path& archive,
                    const std::string& password);
void extract_archive(const std::filesystem::path& archive,
                     const std::filesystem::path& destination, const std::string& password);

}  // namespace kestrova
