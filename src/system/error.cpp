/*
 * Turns system error codes into message text and throws them as Error. The throw functions differ
 * in where the code comes from and which category they give it; they all end in the error_code
 * overload of throw_system_error, which gets its text from system_error_text. The category decides
 * how a number is read, so a code must be paired with the right one.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrova {

namespace {

// Without a full stop, like the system's own texts: a context may follow.
const char* const kDiskFull = "Der Datenträger ist voll, es ist kein Speicherplatz mehr frei";
const char* const kQuotaExceeded =
    "Das Speicherkontingent auf dem Datenträger ist erschöpft, es ist kein Speicherplatz "
    "mehr frei";

// A C library number: the standard library on every platform, system calls on POSIX.
std::string errno_text(int code) {
    std::string text;
    if (code == ENOSPC) {
        text = kDiskFull;
#ifdef EDQUOT
    } else if (code == EDQUOT) {
        text = kQuotaExceeded;
#endif
    } else {
        text = std::strerror(code);
    }
    // For example, ENOENT on Linux gives "[Errno 2] No such file or directory".
    return "[Errno " + std::to_string(code) + "] " + text;
}

#ifdef _WIN32
// ERROR_DISK_QUOTA_EXCEEDED, which some mingw-w64 headers lack.
constexpr int kDiskQuotaExceeded = 1295;

std::string win32_text(int code) {
    std::string text;
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
        text = kDiskFull;
    } else if (code == kDiskQuotaExceeded) {
        text = kQuotaExceeded;
    } else {
        wchar_t* buffer = nullptr;
        // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
        // pointer argument, hence the cast and the LocalFree below. IGNORE_INSERTS is needed
        // because no values for placeholders are passed.
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        if (length != 0 && buffer != nullptr) {
            // The first call only measures the UTF-8 size, the second fills the string. The length
            // leaves out the final NUL, so none ends up in the text.
            const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length),
                                                 nullptr, 0, nullptr, nullptr);
            text.resize(static_cast<size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size,
                                nullptr, nullptr);
        }
        if (buffer != nullptr) LocalFree(buffer);
        // System messages end in a line break, which would split the message from the context put
        // after it.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        // Also reached when the lookup or the conversion gave nothing, so the number never stands
        // without words.
        if (text.empty()) text = "Unbekannter Fehler";
    }
    return "[WinError " + std::to_string(code) + "] " + text;
}
#endif

}  // namespace

std::string system_error_text(const std::error_code& error) {
    // Tested before the system category because on Windows equal numbers differ in meaning: 5 is
    // EIO here but access denied as a Win32 code.
    if (error.category() == std::generic_category()) return errno_text(error.value());
    if (error.category() == std::system_category()) {
#ifdef _WIN32
        return win32_text(error.value());
#else
        return errno_text(error.value());
#endif
    }
    // Another library's category knows its own texts.
    return error.message() + " (" + error.category().name() + " " +
           std::to_string(error.value()) + ")";
}

void throw_system_error(const std::error_code& error, const std::string& context) {
    std::string message = system_error_text(error);
    // With the context "a.txt" the message ends in ": 'a.txt'".
    if (!context.empty()) message += ": '" + context + "'";
    throw Error(message);
}

void throw_system_error(int code, const std::string& context) {
    throw_system_error(std::error_code(code, std::system_category()), context);
}

void throw_last_error(const std::string& context) {
#ifdef _WIN32
    throw_system_error(static_cast<int>(GetLastError()), context);
#else
    throw_system_error(errno, context);
#endif
}

void throw_errno(const std::string& context) {
    // The generic category makes Windows read the number as errno too; the int overload would
    // treat it as a Win32 code.
    throw_system_error(std::error_code(errno, std::generic_category()), context);
}

}  // namespace kestrova
