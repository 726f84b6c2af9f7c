/*
 * Builds one Windows command line from separate arguments, quoting each so that the usual argument
 * splitting gives back the same strings.
 */
#include "process.hpp"

namespace kestrova {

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
