#include "storage/instance_lock.hpp"

#include <fstream>

#include "storage/app_folders.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"

namespace kestrova {

bool acquire_single_instance() {
    static std::unique_ptr<FileLock> held;
    if (held) return true;
    create_private_directories(APPDATA());
    held = FileLock::try_lock(APPDATA() / "kestrova.lock");
    return held != nullptr;
}

std::filesystem::path come_forward_file() { return APPDATA() / "kestrova.vorne"; }

void ask_running_copy_to_come_forward() {
    create_private_directories(APPDATA());
    // Its content means nothing: the running copy only sees that it grew.
    std::ofstream file(come_forward_file(), std::ios::app | std::ios::binary);
    file << "vorne\n";
    file.close();
    if (!file) throw_errno(path_to_utf8(come_forward_file()));
}

}  // namespace kestrova
