#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

struct ProcessResult {
    int exit_code = 0;
    std::string standard_output;  // raw bytes as the child wrote them
    std::string standard_error;
};

// Starts `executable` with `arguments` (each passed as one argument), in `cwd` when
// given, captures both outputs at once (no deadlock on large output), writes
// `standard_input` to the child's stdin and closes it when given (otherwise the child
// inherits ours), and waits for it without a time limit. `creation_flags` is passed
// to CreateProcessW on Windows (CREATE_NO_WINDOW) and ignored elsewhere. On POSIX the
// child runs in a session of its own, without a controlling terminal.
// Throws Error with the system's text when the process cannot be started.
ProcessResult run_process(const std::filesystem::path& executable,
                          const std::vector<std::string>& arguments,
                          const std::optional<std::filesystem::path>& cwd = std::nullopt,
                          const std::optional<std::string>& standard_input = std::nullopt,
                          std::uint32_t creation_flags = 0);

// Starts a program (looked up on PATH) without waiting for it and without capturing
// its output; leaves no zombie behind. Throws Error when it cannot be started.
void start_detached(const std::string& program, const std::vector<std::string>& arguments);

// Windows command-line quoting of one argument: quoted when it holds a blank or a tab
// or is empty; a double quote becomes \" with the backslashes before it doubled; other
// backslashes stay. Exposed for tests on every platform.
std::string quote_windows_argument(const std::string& argument);
std::string join_windows_command_line(const std::string& executable,
                                      const std::vector<std::string>& arguments);

}  // namespace kestrova
