#include "storage/archiver.hpp"

#include <algorithm>
#include <sstream>
#include <system_error>

#include "storage/app_folders.hpp"
#include "storage/archiver_platform.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

using archiver_platform::kArchiverName;
using archiver_platform::kMissingArchiver;

constexpr const char* kBadPassword =
    "Das Passwort darf keine Zeilenumbrüche oder andere unsichtbare Zeichen enthalten.";

// What the archiver asks when the password comes on its input; it says nothing to a user.
constexpr std::string_view kPasswordPrompt = "Enter password (will not be echoed):";

// Finds the archiver's percentages in its output as it arrives. Each one opens a
// progress item, at the start of a line or right after the backspaces that took the
// last one back: blanks, one to three digits, "%". Anything else there (a file name
// that holds "50%", the "0M Scan" of the scan) is text. Chunks may end anywhere.
class PercentParser {
public:
    explicit PercentParser(const std::function<void(int)>& report) : report_(report) {}
    void feed(std::string_view chunk) {
        for (const char c : chunk) {
            if (c == '\b' || c == '\n' || c == '\r') {
                restart();
                continue;
            }
            if (!at_item_start_) continue;
            if (c == ' ' && digits_ == 0) continue;
            if (c >= '0' && c <= '9' && digits_ < 3) {
                value_ = value_ * 10 + (c - '0');
                ++digits_;
                continue;
            }
            if (c == '%' && digits_ > 0 && value_ <= 100 && value_ != last_) {
                last_ = value_;
                report_(value_);
            }
            at_item_start_ = false;
        }
    }

private:
    void restart() {
        at_item_start_ = true;
        digits_ = 0;
        value_ = 0;
    }
    const std::function<void(int)>& report_;
    bool at_item_start_ = true;
    int digits_ = 0;
    int value_ = 0;
    int last_ = -1;
};

// Output as a terminal shows it: a backspace moves back one character (a whole UTF-8
// sequence), a lone carriage return to the line's start, what follows writes over,
// and blanks left at a line's end go. So the
// percentages that the archiver wrote and wiped leave nothing in an error message.
std::string as_terminal_shows(std::string_view bytes) {
    std::string text;
    std::vector<std::string> line;  // one cell a character
    std::size_t cursor = 0;
    auto flush = [&] {
        while (!line.empty() && line.back() == " ") line.pop_back();
        for (const auto& cell : line) text += cell;
        line.clear();
        cursor = 0;
    };
    for (std::size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        if (c == '\n') {
            flush();
            text += '\n';
            ++i;
            continue;
        }
        if (c == '\b') {
            if (cursor > 0) --cursor;
            ++i;
            continue;
        }
        if (c == '\r') {
            // Before a line feed it only ends the line; alone it goes back to the
            // line's start, which is how the Windows archiver wipes its progress.
            if (i + 1 >= bytes.size() || bytes[i + 1] != '\n') cursor = 0;
            ++i;
            continue;
        }
        std::size_t length = 1;
        while (i + length < bytes.size() && (static_cast<unsigned char>(bytes[i + length]) & 0xC0) == 0x80 &&
               (static_cast<unsigned char>(c) & 0x80) != 0)
            ++length;
        std::string cell(bytes.substr(i, length));
        if (cursor < line.size())
            line[cursor] = std::move(cell);
        else
            line.push_back(std::move(cell));
        ++cursor;
        i += length;
    }
    flush();
    return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return lower_ascii(text.substr(0, prefix.size())) == lower_ascii(prefix);
}

// The log shows what was run, never the password, and not the charset switch that
// only says how the password travels.
std::string logged_arguments(const std::vector<std::string>& arguments) {
    std::string shown;
    for (std::size_t i = 0; i < arguments.size() && i < 3; ++i) {
        const std::string& argument = arguments[i];
        if (starts_with_ignoring_case(argument, "-p") || starts_with_ignoring_case(argument, "-scc"))
            continue;
        if (!shown.empty()) shown += ' ';
        shown += argument;
    }
    return shown;
}

// 7-Zip reads the password from its input up to the first line end, so a line feed
// or carriage return would cut it short, and the other control characters are no
// safer; a tab survives the way in unchanged. Refused rather than altered: an archive
// must never open with anything but the password given.
bool password_is_acceptable(std::string_view password) {
    for (std::size_t i = 0; i < password.size(); ++i) {
        const auto byte = static_cast<unsigned char>(password[i]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < password.size()) {
            const auto next = static_cast<unsigned char>(password[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

std::string trim_ascii(std::string_view text) {
    std::size_t start = 0, end = text.size();
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '.')) --end;
    return std::string(text.substr(start, end - start));
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
    return lower_ascii(text).find(lower_ascii(part)) != std::string::npos;
}

// The file that an archiver line about `cause` names: "{file} : {cause}" (the summary
// at the end, with "WARNING: " or "ERROR: " in front in some versions), or the line
// after "WARNING: {cause}" (the notice while it packs).
std::string file_named_with(const std::vector<std::string>& lines, std::size_t at) {
    std::string line = lines[at];
    for (std::string_view label : {"WARNING: ", "ERROR: "})
        if (line.rfind(label, 0) == 0) line = line.substr(label.size());
    const std::size_t separator = line.find(" : ");
    if (separator != std::string::npos && separator > 0 && line.rfind("errno=", 0) != 0) {
        std::string file = trim_ascii(line.substr(0, separator));
        if (file.rfind("./", 0) == 0 || file.rfind(".\\", 0) == 0) file = file.substr(2);
        return file;
    }
    for (std::size_t next = at + 1; next < lines.size(); ++next) {
        std::string file = trim_ascii(lines[next]);
        if (file.empty()) continue;
        if (file.rfind("./", 0) == 0 || file.rfind(".\\", 0) == 0) file = file.substr(2);
        return file;
    }
    return {};
}

// A German sentence for the archiver's failures that the user can mend, or nothing.
std::string explain_failure(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string_view held_open[] = {"Sharing violation", "being used by another process",
                                          "cannot access the file", "locked a portion of the file"};
    const std::string_view unreadable[] = {"Permission denied", "Access is denied"};
    const std::string_view full[] = {"No space left on device", "not enough space on the disk",
                                     "Disk full", "disk is full"};
    auto matches = [](const std::string& line, const auto& causes) {
        for (std::string_view cause : causes)
            if (contains_ignoring_case(line, cause)) return true;
        return false;
    };
    for (const std::string& line : lines)
        if (matches(line, full))
            return "Auf dem Datenträger ist nicht genug Speicherplatz frei. Bitte schaffen Sie Platz "
                   "und versuchen Sie es erneut.";
    // The summary names the file most plainly: the last matching line first.
    for (std::size_t i = lines.size(); i-- > 0;) {
        const bool open = matches(lines[i], held_open);
        if (!open && !matches(lines[i], unreadable)) continue;
        const std::string file = file_named_with(lines, i);
        const std::string named = file.empty() ? std::string("Eine Datei") : "Die Datei „" + file + "“";
        if (open)
            return named + " ist in einem anderen Programm geöffnet und kann nicht gelesen werden. "
                           "Bitte schließen Sie sie dort und versuchen Sie es erneut.";
        return named + " kann nicht gelesen werden: es fehlt die Berechtigung. Bitte prüfen Sie "
                       "die Zugriffsrechte und versuchen Sie es erneut.";
    }
    return {};
}

// The archiver's output for a message and the log: without its password prompts, which
// stand on lines of their own.
std::string without_prompts(const std::string& text) {
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (trim_unicode_space(line) == kPasswordPrompt) continue;
        kept += line;
        kept += '\n';
    }
    return kept;
}

// A line of the archiver's banner ("7-Zip (z) ... Copyright (c) ... Igor Pavlov", the
// Windows one without "Copyright") or of its scan: it says nothing about a failure.
bool is_banner_line(std::string_view line) {
    return (line.rfind("7-Zip", 0) == 0 && line.find("Igor Pavlov") != std::string_view::npos) ||
           line.rfind("Scanning the drive", 0) == 0;
}

// The lines of the archiver's output that name a failure: each one marked "ERROR" or
// "WARNING" (or "Error:", as in "Command Line Error:") with the lines that follow it up
// to a blank line, and for a heading ("WARNINGS for files:", "System ERROR:") the next
// line after blank ones. Each once, in order, at most `kErrorLines`.
constexpr std::size_t kErrorLines = 12;
std::vector<std::string> error_lines(const std::string& output) {
    std::vector<std::string> found;
    std::istringstream in(output);
    bool in_paragraph = false;
    bool heading_open = false;
    for (std::string line; std::getline(in, line) && found.size() < kErrorLines;) {
        const std::string text = trim_unicode_space(line);
        if (text.empty()) {
            if (!heading_open) in_paragraph = false;
            continue;
        }
        const bool marked = text.find("ERROR") != std::string::npos ||
                            text.find("WARNING") != std::string::npos ||
                            text.find("Error:") != std::string::npos;
        if (marked) {
            in_paragraph = true;
            heading_open = text.back() == ':';
        } else {
            heading_open = false;
        }
        if (!in_paragraph || is_banner_line(text)) continue;
        if (text.find_first_not_of("-=") == std::string::npos) continue;  // a rule under a heading
        if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
    }
    return found;
}

}  // namespace

// Valid UTF-8 stays as it is; each maximal invalid piece (a stray byte, or the start of
// a sequence that breaks off) becomes one U+FFFD. Then CR LF and lone CR become LF.
std::string decode_output(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            if (lead == '\r') {
                text += '\n';
                if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            } else {
                text += static_cast<char>(lead);
            }
            ++i;
            continue;
        }
        const Utf8Sequence sequence = decode_utf8_at(bytes, i);
        if (sequence.valid)
            text.append(bytes.substr(i, sequence.length));
        else
            text += "\xEF\xBF\xBD";  // U+FFFD
        i += sequence.length;
    }
    return text;
}

// What the log names as the cause of a failure: the archiver's error lines on one line,
// or else the message's first line that is not the banner.
std::string cause_of(const std::string& message) {
    const std::vector<std::string> lines = error_lines(message);
    std::string cause;
    for (const std::string& line : lines) {
        if (!cause.empty()) cause += "; ";
        cause += line;
    }
    if (!cause.empty()) return cause;
    std::istringstream in(message);
    bool in_banner = false;
    for (std::string line; std::getline(in, line);) {
        const std::string text = trim_unicode_space(line);
        if (text.empty()) {
            in_banner = false;
            continue;
        }
        if (is_banner_line(text)) {
            in_banner = true;  // with the lines under it (" 64-bit locale=...")
            continue;
        }
        if (!in_banner) return text;
    }
    return {};
}

fs::path seven_zip_path() {
    const std::string relative = std::string("tools/") + kArchiverName;
    fs::path bundled = resource_path(relative);
    std::error_code error;
    if (fs::exists(bundled, error)) return bundled;
    return executable_directory() / "tools" / kArchiverName;
}

void check_password(std::string_view password) {
    if (!password_is_acceptable(password)) throw Error(kBadPassword);
}

ProcessResult run_archiver(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd,
                           const std::optional<std::string>& password, int password_lines,
                           const std::function<void(int)>& on_percent, ProcessCancel* cancel) {
    if (password) check_password(*password);
    const fs::path executable = seven_zip_path();
    std::error_code error;
    if (!fs::exists(executable, error)) {
        log("7-Zip fehlt: " + path_to_utf8(executable));
        throw Error(kMissingArchiver);
    }

    // "\n" only: a "\r" would become part of the password. An update asks twice: for
    // the old archive and for the new one.
    std::optional<std::string> input;
    if (password) {
        input.emplace();
        for (int i = 0; i < password_lines; ++i) *input += *password + "\n";
    }
    // A lock that the session's end interrupts must still finish or be ended by us,
    // never leave a torn archive; and what the archiver creates (the temporary archive)
    // is the user's alone from its first byte.
    ChildOptions options;
    options.hold_session_end_signals = true;
    options.private_files = !arguments.empty() && (arguments[0] == "a" || arguments[0] == "u");
    options.cancel = cancel;
    ProcessResult raw;
    if (on_percent) {
        std::vector<std::string> with_progress = arguments;
        with_progress.push_back("-bsp1");
        PercentParser parser(on_percent);
        raw = run_process(executable, with_progress, cwd, input, ARCHIVER_CREATION_FLAGS,
                          [&parser](std::string_view chunk) { parser.feed(chunk); }, options);
        raw.standard_output = as_terminal_shows(raw.standard_output);
    } else {
        raw = run_process(executable, arguments, cwd, input, ARCHIVER_CREATION_FLAGS, {}, options);
    }

    ProcessResult result;
    result.exit_code = raw.exit_code;
    result.standard_output = decode_output(raw.standard_output);
    result.standard_error = decode_output(raw.standard_error);

    log("7-Zip Exit " + std::to_string(result.exit_code) + ": " + logged_arguments(arguments));

    if (result.exit_code != 0) {
        std::string message = trim_unicode_space(without_prompts(result.standard_output) + "\n" +
                                                 without_prompts(result.standard_error));
        if (message.empty()) message = "7-Zip-Fehlercode " + std::to_string(result.exit_code);
        // The cause first, the whole transcript after a blank line: the German sentence
        // where there is one, else the archiver's own error lines, never its banner.
        const std::string sentence = explain_failure(message);
        std::string lead = sentence;
        if (lead.empty()) {
            for (const std::string& line : error_lines(message)) {
                if (!lead.empty()) lead += '\n';
                lead += line;
            }
        }
        if (!lead.empty() && lead != message) message = lead + "\n\n" + message;
        throw ArchiverFailure(message, !sentence.empty());
    }
    return result;
}

ProcessResult run_7z(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd,
                     const std::optional<std::string>& password,
                     const std::function<void(int)>& on_percent) {
    return run_archiver(arguments, cwd, password, 1, on_percent);
}

}  // namespace kestrova
