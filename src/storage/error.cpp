/*
 * Turns an operating-system error code into a UTF-8 message and throws it as Error. The throwing
 * functions funnel into one that appends the caller's context, so code 2 with context a.txt gives
 * "[Errno 2] No such file or directory: 'a.txt'" on Linux.
 */
#include "storage/error.hpp"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrova {

namespace {

std::string system_text(int code) {
#ifdef _WIN32
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own allocation in `buffer`, hence
    // the cast; LocalFree must release it.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), 0,
                                  reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) {
        // The explicit length leaves out the terminating null, so none ends up inside `text`.
        int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                       nullptr, nullptr);
        text.resize(static_cast<size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size,
                            nullptr, nullptr);
    }
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "Unbekannter Fehler";
    return "[WinError " + std::to_string(code) + "] " + text;
#else
    return "[Errno " + std::to_string(code) + "] " + std::strerror(code);
#endif
}

}  // namespace

void throw_system_error(int code, const std::string& context) {
    std::string message = system_text(code);
    if (!context.empty()) message += ": '" + context + "'";
    throw Error(message);
}

// Call right after the failure: any system call in between may overwrite the thread's error code.
void throw_last_error(const std::string& context) {
#ifdef _WIN32
    throw_system_error(static_cast<int>(GetLastError()), context);
#else
    throw_system_error(errno, context);
#endif
}

}  // namespace kestrova
