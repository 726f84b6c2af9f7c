#pragma once

// The platform half of archiver (archiver_posix.cpp, archiver_windows.cpp).

namespace kestrova::archiver_platform {

// The archiver's file name in tools/ beside the program.
extern const char* const kArchiverName;

// What the user is told when that file is missing.
extern const char* const kMissingArchiver;

}  // namespace kestrova::archiver_platform
