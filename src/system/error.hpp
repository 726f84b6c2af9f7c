#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace kestrova {

// The one error kind of the program: it carries a message text that is shown
// to the user unchanged.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    const std::string& message() const noexcept { return message_; }

private:
    // what() already holds the text; keep a copy for callers that want a string.
    std::string message_{what()};
};

// The one reading of an error code from the system, by its category: a C library
// number (generic category, or the system category on POSIX) as "[Errno N] text", a
// Win32 code as "[WinError N] text". A full disk or an exhausted quota gets German words
// that say so, since the user can act on them.
std::string system_error_text(const std::error_code& error);

// Error with system_error_text and, when given, ": '{context}'".
[[noreturn]] void throw_system_error(const std::error_code& error, const std::string& context = {});
// The same for a code of this platform's system category (errno, or a Win32 code).
[[noreturn]] void throw_system_error(int code, const std::string& context = {});
// The same for errno (POSIX) or GetLastError() (Windows): after a system call.
[[noreturn]] void throw_last_error(const std::string& context = {});
// The same for errno after a C library call (fopen, fwrite ...), which sets errno on
// every platform, Windows included.
[[noreturn]] void throw_errno(const std::string& context = {});

}  // namespace kestrova
