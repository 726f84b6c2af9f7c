#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct ProcessResult {
    int exit_code = 0;
    std::string standard_output;  // raw bytes as the child wrote them
    std::string standard_error;
};

// Receives standard output as it arrives, one chunk at a time (a chunk may end in the
// middle of a line or of a UTF-8 sequence). It runs on the thread that called
// run_process, while the child is still running; an exception from it ends the child
// and leaves run_process with that exception.
using OutputCallback = std::function<void(std::string_view chunk)>;

// Ends the children of the run_process calls given it, from any thread: those running
// when cancel() is called at once, those started later as soon as they start. Each such
// run_process then returns the killed child's exit (POSIX: minus the signal number).
class ProcessCancel {
public:
    void cancel();
    bool cancelled() const;
    // For run_process: a started child (pid or process handle) is registered until it
    // is waited for; false, with nothing registered, when cancel() came first.
    bool attach(std::intptr_t child);
    void detach(std::intptr_t child);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<std::intptr_t> children_;
};

// What a child needs beyond the defaults; the first two are ignored on Windows.
struct ChildOptions {
    // POSIX: SIGTERM and SIGHUP stay blocked in the child across exec. The session's
    // end sends them to every process in it; a child that must finish its work (the
    // archiver) is then ended by the caller alone, with SIGKILL if need be.
    bool hold_session_end_signals = false;
    // POSIX: the child runs with umask 077, so every file it creates is readable by the
    // user alone from its first byte. On Windows a new file takes the rights that its
    // folder hands down.
    bool private_files = false;
    // Where another thread may end the child early; none when null.
    ProcessCancel* cancel = nullptr;
};

// Starts `executable` with `arguments` (each passed as one argument), in `cwd` when
// given, captures both outputs at once (no deadlock on large output), writes
// `standard_input` to the child's stdin and closes it when given (otherwise the child
// inherits ours), and waits for it without a time limit. `creation_flags` is passed
// to CreateProcessW on Windows and ignored elsewhere.
// The child does not outlive us: on Linux it gets SIGKILL when the calling thread or
// this process ends (so the caller must wait in the same thread, as this call does);
// on Windows it runs in a job object that ends it when this process ends. On POSIX
// it runs in a session of its own, without a controlling terminal, with every signal
// at its default and none blocked, unless `options` asks otherwise.
// A throw while it runs ends and collects the child first.
// Throws Error with the system's text when the process cannot be started.
ProcessResult run_process(const std::filesystem::path& executable,
                          const std::vector<std::string>& arguments,
                          const std::optional<std::filesystem::path>& cwd = std::nullopt,
                          const std::optional<std::string>& standard_input = std::nullopt,
                          std::uint32_t creation_flags = 0, const OutputCallback& on_output = {},
                          const ChildOptions& options = {});

// The cores this process may run on (Linux: its affinity mask; Windows: the process's
// affinity mask; elsewhere all the machine has); at least 1.
unsigned usable_cores();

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
