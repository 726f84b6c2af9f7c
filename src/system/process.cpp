#include "process.hpp"

#include <algorithm>

#include "process_platform.hpp"

namespace kestrova {

void ProcessCancel::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (const std::intptr_t child : children_) process_platform::end_child(child);
}

bool ProcessCancel::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool ProcessCancel::attach(std::intptr_t child) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    children_.push_back(child);
    return true;
}

void ProcessCancel::detach(std::intptr_t child) {
    std::lock_guard lock(mutex_);
    children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
}

std::string quote_windows_argument(const std::string& argument) {
    // An empty argument needs the quotes too, or it would vanish between the spaces.
    const bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
    std::string result;
    if (quoted) result += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes are literal unless a quote follows, so n of them before a quote become
            // 2n+1: a\"b goes out as a\\\"b.
            result.append(backslashes * 2 + 1, '\\');
        } else {
            result.append(backslashes, '\\');
        }
        backslashes = 0;
        result += c;
    }
    result.append(backslashes, '\\');
    // Backslashes before the closing quote would escape it: double them so the
    // argument splits back unchanged.
    if (quoted) {
        result.append(backslashes, '\\');
        result += '"';
    }
    return result;
}

std::string join_windows_command_line(const std::string& executable,
                                      const std::vector<std::string>& arguments) {
    std::string line = quote_windows_argument(executable);
    for (const auto& argument : arguments) {
        line += ' ';
        line += quote_windows_argument(argument);
    }
    return line;
}

}  // namespace kestrova
