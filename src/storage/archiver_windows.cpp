#include "storage/archiver_platform.hpp"

namespace kestrova::archiver_platform {

const char* const kArchiverName = "7zr.exe";
const char* const kMissingArchiver =
    "Die integrierte 7-Zip-Komponente fehlt.\n\nBitte build_exe.bat erneut ausführen.";

}  // namespace kestrova::archiver_platform
