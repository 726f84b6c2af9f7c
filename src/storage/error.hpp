#pragma once

#include <stdexcept>
#include <string>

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

// Error from a system call: the number and the system's own text.
[[noreturn]] void throw_system_error(int code, const std::string& context = {});
// The same for errno (POSIX) or GetLastError() (Windows).
[[noreturn]] void throw_last_error(const std::string& context = {});

}  // namespace kestrova
