#include "atomic_file.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "atomic_file_platform.hpp"
#include "error.hpp"
#include "handle.hpp"
#include "path_text.hpp"

#include <windows.h>

namespace fs = std::filesystem;

namespace kestrova {

std::error_code try_rename_with_retry(const fs::path& from, const fs::path& to,
                                      RenameMode mode) noexcept {
    // WRITE_THROUGH: the call returns only once the rename is on the disk. No
    // MOVEFILE_COPY_ALLOWED: another volume is reported, not copied silently.
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (mode == RenameMode::replace_file) flags |= MOVEFILE_REPLACE_EXISTING;
    // The bound a virus scanner's look at a new file fits in, as LLVM measured it.
    constexpr int kAttempts = 200;
    constexpr auto kPause = std::chrono::milliseconds(10);
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), flags)) return {};
        code = GetLastError();
        if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) ||
            attempt == kAttempts)
            break;
        std::this_thread::sleep_for(kPause);
    }
    return std::error_code(static_cast<int>(code), std::system_category());
}

void durable_replace(const fs::path& finished, const fs::path& target) {
    {
        // A scanner that looks at the new file may hold it without sharing write access
        // for a moment: retried within the same bound as the rename below.
        Handle file;
        for (int attempt = 1;; ++attempt) {
            file = Handle(CreateFileW(long_path(finished).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file.valid()) break;
            const DWORD code = GetLastError();
            if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) || attempt == 200)
                throw_system_error(static_cast<int>(code), path_to_utf8(finished));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!FlushFileBuffers(file.get())) throw_last_error(path_to_utf8(finished));
    }
    rename_with_retry(finished, target);
}

void write_file_atomically(const fs::path& temporary, const fs::path& target,
                           std::string_view bytes, bool private_to_user) {
    try {
        (void)private_to_user;  // the user's profile folder is already private
        Handle file(CreateFileW(long_path(temporary).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) throw_last_error(path_to_utf8(temporary));
        std::size_t written = 0;
        while (written < bytes.size()) {
            DWORD chunk =
                static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
            DWORD done = 0;
            if (!WriteFile(file.get(), bytes.data() + written, chunk, &done, nullptr))
                throw_last_error(path_to_utf8(temporary));
            written += done;
        }
        if (!FlushFileBuffers(file.get())) throw_last_error(path_to_utf8(temporary));
        file.close();
        rename_with_retry(temporary, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void atomic_file_platform::make_rename_durable(const fs::path&, const fs::path&) {
    // MoveFileExW ran with MOVEFILE_WRITE_THROUGH.
}

}  // namespace kestrova
