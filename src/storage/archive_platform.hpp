#pragma once

// The platform half of archive (archive_posix.cpp, archive_windows.cpp).

namespace kestrova::archive_platform {

// The archiver's file name in tools/ beside the program.
extern const char* const kArchiverName;

// What the user is told when that file is missing.
extern const char* const kMissingArchiver;

}  // namespace kestrova::archive_platform
