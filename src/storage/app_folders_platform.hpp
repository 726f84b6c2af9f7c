#pragma once

// The platform half of app_folders (app_folders_posix.cpp, app_folders_windows.cpp).

#include <cstdio>
#include <filesystem>
#include <optional>

#include "storage/app_folders.hpp"

namespace kestrova::folders_platform {

// How the log ends a line.
extern const char* const kLineEnd;
// See file_manager_name.
extern const char* const kFileManagerName;

// The APPDATA environment variable as a path, when set (an empty value counts as set).
std::optional<std::filesystem::path> appdata_variable();

// Opens `file` for appending, created readable by the user alone where the system has
// such modes; nullptr with errno set on failure.
std::FILE* open_private_append(const std::filesystem::path& file);

// Shows the folder in the desktop's file manager; throws Error when that cannot start.
void show_folder(const std::filesystem::path& folder, const LateFailure& on_late_failure);

}  // namespace kestrova::folders_platform
