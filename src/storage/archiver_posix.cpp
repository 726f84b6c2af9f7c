#include "storage/archiver_platform.hpp"

namespace kestrova::archiver_platform {

// tools/7zz is a link to the program of the system's 7zip package.
const char* const kArchiverName = "7zz";
const char* const kMissingArchiver =
    "Die 7-Zip-Komponente fehlt.\n\nBitte das Paket 7zip installieren (sudo apt-get install 7zip).";

}  // namespace kestrova::archiver_platform
