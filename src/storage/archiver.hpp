#pragma once

// The archiver's runs: where it is, how it is started and fed the password, and how its
// output becomes the text a user reads when a run fails.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/error.hpp"
#include "system/process.hpp"

namespace kestrova {

// The archiver: resource_path("tools/7zr.exe") (Windows) or "tools/7zz" (elsewhere)
// when that file exists, otherwise the same name under the executable's folder
// (returned whether it exists or not).
std::filesystem::path seven_zip_path();

// Runs the archiver with `arguments`; `password`, when given, is written to its
// standard input (never on the command line), and one with a line break or another
// control character is refused before the archiver starts. Every path in `arguments`
// should be passed with "-spd", so that "*" and "?" in it are no patterns. Logs "7-Zip
// Exit {code}: {first three arguments}" and throws Error unless the exit code is 0: the
// archiver's output without its password prompts, led by its cause and a blank line: a
// German sentence when the cause is one the user can act on (a file held open or
// unreadable, a full disk), else the archiver's ERROR and WARNING lines. With
// `on_percent`, the archiver is asked for its percentages ("-bsp1" at the end), which
// are reported as they come; the returned output is then the text as a terminal
// would show it, without the percentages that were written over.
ProcessResult run_7z(const std::vector<std::string>& arguments,
                     const std::optional<std::filesystem::path>& cwd = std::nullopt,
                     const std::optional<std::string>& password = std::nullopt,
                     const std::function<void(int percent)>& on_percent = {});

// What the archive engine needs of the archiver besides run_7z.

// Passed with every command so the archiver reads the password from its input as UTF-8
// on every platform and writes its messages in UTF-8.
inline constexpr const char* kConsoleCharset = "-sccUTF-8";
// Passed with every command so the archiver takes each path as it stands: without it
// "?" and "*" in an archive's name are patterns, and "t" or "x" would take every archive
// that matches. (An "-o" folder would also have its "*" replaced by the archive's name,
// so an extraction runs in its folder instead of naming it.)
inline constexpr const char* kLiteralNames = "-spd";

// A failed archiver run. Its message leads with what the user can act on; the lock
// needs more: whether packing the whole folder anew could help.
class ArchiverFailure : public Error {
public:
    ArchiverFailure(const std::string& message, bool user_must_mend)
        : Error(message), user_must_mend_(user_must_mend) {}
    // A file held open or unreadable, a full disk: a second run fails the same way.
    bool user_must_mend() const { return user_must_mend_; }

private:
    bool user_must_mend_;
};

// run_7z with the password written `password_lines` times (an update asks twice: for
// the old archive and for the new one; 0 gives the archiver an empty input). A failed
// archiver run throws ArchiverFailure. With `cancel`, another thread may end the run,
// which then fails as well.
ProcessResult run_archiver(const std::vector<std::string>& arguments,
                           const std::optional<std::filesystem::path>& cwd,
                           const std::optional<std::string>& password, int password_lines,
                           const std::function<void(int percent)>& on_percent,
                           ProcessCancel* cancel = nullptr);

// Throws Error when the archiver could not take `password` from its input unchanged.
void check_password(std::string_view password);

// The archiver's output as text: valid UTF-8 stays, each maximal invalid piece becomes
// one U+FFFD; CR LF and lone CR become LF.
std::string decode_output(std::string_view bytes);

// What the log names as the cause of a failure: the archiver's error lines on one line,
// or else the message's first line that is not the banner.
std::string cause_of(const std::string& message);

}  // namespace kestrova
