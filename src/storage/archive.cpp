#include "storage/archive.hpp"

#include <random>
#include <system_error>

#include "storage/app_folders.hpp"
#include "storage/atomic_file.hpp"
#include "storage/error.hpp"
#include "storage/path_text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace kestrova {

namespace {

#ifdef _WIN32
constexpr const char* kArchiverName = "7zr.exe";
#else
constexpr const char* kArchiverName = "7zz";
#endif

constexpr const char* kMissingArchiver =
    "Die integrierte 7-Zip-Komponente fehlt.\n\nBitte build_exe.bat erneut ausführen.";
constexpr const char* kNoSourceFolder = "Der Arbeitsordner existiert nicht.";
constexpr const char* kEmptyArchive = "Das erzeugte Archiv ist leer oder ungültig.";
constexpr const char* kNotSevenZip =
    "Das konfigurierte Archiv ist keine .7z-Datei.\n\nBitte die Einstellungen öffnen und ein "
    ".7z-Archiv auswählen.";

// Passed with every command so the archiver reads the password from its input as UTF-8
// on every platform and writes its messages in UTF-8.
constexpr const char* kConsoleCharset = "-sccUTF-8";

// Marks the folder that an extraction fills before it is renamed into place.
constexpr const char* kExtractMarker = ".kestrova-extract-";

constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t kRandomLength = 8;

std::string random_token() {
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kRandomAlphabet.size() - 1);
    std::string token;
    for (std::size_t i = 0; i < kRandomLength; ++i) token += kRandomAlphabet[pick(generator)];
    return token;
}

[[noreturn]] void throw_error_code(const std::error_code& error, const fs::path& path) {
#ifdef _WIN32
    // The standard library may report C library numbers, which the Win32 text lookup
    // would misread.
    if (error.category() != std::system_category())
        throw Error(error.message() + ": '" + path_to_utf8(path) + "'");
#endif
    throw_system_error(error.value(), path_to_utf8(path));
}

bool is_separator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

// Where the last component of path text starts; npos when there is none (a bare root,
// drive or network share, or nothing at all).
std::size_t last_component_start(std::string_view text) {
    std::size_t anchor = 0;
#ifdef _WIN32
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        // \\server\share is one anchor, not two components.
        std::size_t i = 2;
        for (int part = 0; part < 2; ++part) {
            while (i < text.size() && is_separator(text[i])) ++i;
            while (i < text.size() && !is_separator(text[i])) ++i;
        }
        anchor = i;
    } else if (text.size() >= 2 && text[1] == ':') {
        anchor = 2;
    }
#endif
    std::size_t end = text.size();
    while (end > anchor && is_separator(text[end - 1])) --end;
    std::size_t start = end;
    while (start > anchor && !is_separator(text[start - 1])) --start;
    if (start == end) return std::string_view::npos;
    return start;
}

bool lower_equals_7z(std::string_view suffix) {
    return suffix.size() == 3 && suffix[0] == '.' && suffix[1] == '7' &&
           (suffix[2] == 'z' || suffix[2] == 'Z');
}

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Valid UTF-8 stays as it is; each maximal invalid piece (a stray byte, or the start of
// a sequence that breaks off) becomes one U+FFFD. Then CR LF and lone CR become LF.
std::string decode_output(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        const unsigned char lead = byte_at(i);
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
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;  // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;  // overlong
            if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
        }
        if (length == 0) {
            append_utf8(text, 0xFFFD);
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < length && i + k < bytes.size(); ++k) {
            const unsigned char next = byte_at(i + k);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) break;
        }
        if (k == length)
            text.append(bytes.substr(i, length));
        else
            append_utf8(text, 0xFFFD);
        i += k;
    }
    return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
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

// Reserves a name that no file had: created exclusively, closed and deleted, so the
// archiver can make a new archive under it.
fs::path reserve_temporary_archive(const fs::path& directory, const std::string& stem) {
    for (;;) {
        fs::path candidate = directory / path_from_utf8(stem + "_" + random_token() + ".tmp.7z");
#ifdef _WIN32
        HANDLE file = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            throw_system_error(static_cast<int>(code), path_to_utf8(candidate));
        }
        CloseHandle(file);
        if (!DeleteFileW(candidate.c_str())) throw_last_error(path_to_utf8(candidate));
#else
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw_last_error(path_to_utf8(candidate));
        }
        ::close(fd);
        if (::unlink(candidate.c_str()) != 0) throw_last_error(path_to_utf8(candidate));
#endif
        return candidate;
    }
}

bool is_extract_leftover(const std::string& entry, const std::string& prefix) {
    if (entry.size() != prefix.size() + kRandomLength || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    return entry.find_first_not_of(kRandomAlphabet, prefix.size()) == std::string::npos;
}

// A killed extraction leaves its half-filled folder behind; nothing else matches the
// marker, so whatever does can go.
void remove_extract_leftovers(const fs::path& parent, const std::string& prefix) {
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        if (!is_extract_leftover(path_to_utf8(it->path().filename()), prefix)) continue;
        std::error_code ignored;
        if (it->symlink_status(ignored).type() == fs::file_type::directory)
            fs::remove_all(it->path(), ignored);
    }
}

// A new folder readable by the user alone; it will hold the plain documents.
fs::path create_extract_folder(const fs::path& parent, const std::string& prefix) {
    for (;;) {
        fs::path candidate = parent / path_from_utf8(prefix + random_token());
#ifdef _WIN32
        if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
        if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
#else
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno == EEXIST) continue;
#endif
        throw_last_error(path_to_utf8(candidate));
    }
}

fs::path absolute_path(const fs::path& path) {
    std::error_code error;
#ifdef _WIN32
    // GCC's std::filesystem takes \\server\share\x for \server\share\x on the current
    // drive; a network path is absolute already.
    const std::wstring& text = path.native();
    const bool network = text.size() > 2 && (text[0] == L'\\' || text[0] == L'/') &&
                         (text[1] == L'\\' || text[1] == L'/');
    fs::path result = network ? path : fs::absolute(path, error);
#else
    fs::path result = fs::absolute(path, error);
#endif
    if (error) throw_error_code(error, path);
    // "/x/work/" names the folder "work".
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

}  // namespace

fs::path seven_zip_path() {
    const std::string relative = std::string("tools/") + kArchiverName;
    fs::path bundled = resource_path(relative);
    std::error_code error;
    if (fs::exists(bundled, error)) return bundled;
    return executable_directory() / "tools" / kArchiverName;
}

std::string archive_suffix(std::string_view path_text) {
    const std::size_t start = last_component_start(path_text);
    if (start == std::string_view::npos) return {};
    std::size_t end = path_text.size();
    while (end > start && is_separator(path_text[end - 1])) --end;
    const std::string_view name = path_text.substr(start, end - start);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot));
}

fs::path normalize_archive_path(std::string_view value) {
    const std::string text = clean_path_text(trim_unicode_space(value));
    const std::size_t start = last_component_start(text);
    if (start == std::string::npos || text.compare(start, std::string::npos, ".") == 0)
        throw Error("Archivpfad ohne Dateinamen: \"" + text + "\"");
    const std::string suffix = archive_suffix(text);
    if (lower_equals_7z(suffix)) return path_from_utf8(text);
    return path_from_utf8(text.substr(0, text.size() - suffix.size()) + ".7z");
}

ProcessResult run_7z(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd,
                     const std::optional<std::string>& password) {
    const fs::path executable = seven_zip_path();
    std::error_code error;
    if (!fs::exists(executable, error)) throw Error(kMissingArchiver);

    // "\n" only: a "\r" would become part of the password.
    std::optional<std::string> input;
    if (password) input = *password + "\n";
    const ProcessResult raw = run_process(executable, arguments, cwd, input, CREATE_NO_WINDOW);

    ProcessResult result;
    result.exit_code = raw.exit_code;
    result.standard_output = decode_output(raw.standard_output);
    result.standard_error = decode_output(raw.standard_error);

    log("7-Zip Exit " + std::to_string(result.exit_code) + ": " + logged_arguments(arguments));

    if (result.exit_code != 0) {
        std::string message =
            trim_unicode_space(result.standard_output + "\n" + result.standard_error);
        if (message.empty()) message = "7-Zip-Fehlercode " + std::to_string(result.exit_code);
        throw Error(message);
    }
    return result;
}

void validate_7z_archive(const fs::path& archive, const std::string& password) {
    // No "-p" at all: a bare one would mean the empty password; the password comes on
    // standard input when the archive asks for it.
    run_7z({"t", path_text(archive), kConsoleCharset, "-y"}, std::nullopt, password);
}

void create_archive(const fs::path& source, const fs::path& archive, const std::string& password) {
    std::error_code error;
    if (!fs::is_directory(source, error)) throw Error(kNoSourceFolder);

    // Absolute, so that the archiver, which runs inside the source folder, writes it
    // where a relative archive path points from our own working directory.
    const fs::path target = absolute_path(normalize_archive_path(path_to_utf8(archive)));
    const fs::path directory = target.parent_path();
    fs::create_directories(directory, error);
    if (error) throw_error_code(error, directory);

    std::string name = path_to_utf8(target.filename());
    const std::string stem = name.substr(0, name.size() - archive_suffix(name).size());
    const fs::path temporary = reserve_temporary_archive(directory, stem);
    try {
        // "-p" without a value: the archiver asks for the password and reads it from
        // its input, so it never shows in the process list.
        run_7z({"a", "-t7z", path_text(temporary), ".", "-p", kConsoleCharset, "-mhe=on", "-mx=7",
                "-y"},
               source, password);
        validate_7z_archive(temporary, password);
        std::error_code size_error;
        const auto size = fs::file_size(temporary, size_error);
        if (size_error || size == 0) throw Error(kEmptyArchive);
        durable_replace(temporary, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void extract_archive(const fs::path& archive, const fs::path& destination,
                     const std::string& password) {
    if (!lower_equals_7z(archive_suffix(path_to_utf8(archive)))) throw Error(kNotSevenZip);
    validate_7z_archive(archive, password);

    // Fill a fresh folder beside the destination and rename it into place only once the
    // archiver has succeeded: a killed or failed run never leaves a half-filled
    // working folder that a later start would take for the real one.
    const fs::path target = absolute_path(destination);
    const fs::path parent = target.parent_path();
    create_private_directories(parent);
    std::string prefix(1, '.');
    prefix += path_to_utf8(target.filename());
    prefix += kExtractMarker;
    remove_extract_leftovers(parent, prefix);
    const fs::path staging = create_extract_folder(parent, prefix);
    try {
        run_7z({"x", path_text(archive), "-o" + path_text(staging), kConsoleCharset, "-y"},
               std::nullopt, password);
        // Callers extract only into a missing or empty folder; remove() refuses a folder
        // that has gained entries meanwhile.
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(target, error)) && !has_entries(target)) {
            fs::remove(target, error);
            if (error) throw_error_code(error, target);
        }
        rename_directory(staging, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
}

}  // namespace kestrova
