// Stand-in for the archiver in tests. It follows the script "fake_7z.script" beside its
// own executable; each line is "<command> <action> [value]", where <command> is the
// first argument it was started with, or "*" for any. Matching lines run in order (then
// "l", when no line wrote to stdout, lists what the last "archive" kept; with nothing on
// its input it asks for a password and fails instead, as for an archive whose file
// names are encrypted):
//   out TEXT / err TEXT   write TEXT to stdout / stderr (escapes \n \r \\ \xHH)
//   flood MIB             write MIB mebibytes to stdout and to stderr, interleaved
//   record                read stdin to its end; write the arguments (one a line), the
//                         working directory and stdin to fake_7z.<command>.{args,cwd,stdin}
//   session               POSIX: write "<pid> <session id> <tty>", the blocked and the
//                         ignored signals (hex masks), the umask (octal) and the open
//                         file descriptors to fake_7z.<command>.session; Windows: "<pid>"
//   archive BYTES [plain] create the file named by the fifth argument ("u") or the third
//                         (else) with BYTES bytes, and keep what the working directory
//                         holds then in fake_7z.listing, as the real archiver would list it
//                         (with "plain", as if nothing in it were encrypted)
//   fill NAME             create file NAME in the working directory (where "x" extracts)
//   change NAME TEXT      write TEXT to file NAME in the working directory (replacing it)
//   delete NAME           remove file NAME in the working directory
//   sleep MS              wait MS milliseconds
//   hang                  sleep until killed
//   exit CODE             end with CODE (the default is 0)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/app_folders.hpp"
#include "system/crc32.hpp"
#include "system/path_text.hpp"
#include "utf8_arguments.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[++i];
        if (next == 'n') {
            out += '\n';
        } else if (next == 'r') {
            out += '\r';
        } else if (next == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += next;
        }
    }
    return out;
}

void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_stdin() {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        std::size_t done = std::fread(buffer, 1, sizeof buffer, stdin);
        bytes.append(buffer, done);
        if (done < sizeof buffer) return bytes;
    }
}

void flood(std::size_t mebibytes) {
    // Distinct bytes per stream so a mix-up of the two shows.
    const std::string out_chunk(65536, 'o');
    const std::string err_chunk(65536, 'e');
    for (std::size_t i = 0; i < mebibytes * 16; ++i) {
        std::fwrite(out_chunk.data(), 1, out_chunk.size(), stdout);
        std::fwrite(err_chunk.data(), 1, err_chunk.size(), stderr);
    }
    std::fflush(stdout);
}

// The working directory as the real archiver would list it; `encrypted`: every file
// with data encrypted (else none).
std::string snapshot(const fs::path& root, bool encrypted) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        text += "Path = " + kestrova::path_to_utf8(entry.path().lexically_relative(root)) + "\n";
        if (entry.is_directory()) {
            text += "Size = 0\nAttributes = D drwx------\nCRC = \nEncrypted = -\n\n";
            continue;
        }
        const std::string bytes = read_file(entry.path());
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08X", kestrova::crc32_update(0, bytes.data(), bytes.size()));
        text += "Size = " + std::to_string(bytes.size()) + "\nAttributes = A -rw-------\nCRC = " +
                (bytes.empty() ? std::string() : std::string(crc)) + "\nEncrypted = " +
                (bytes.empty() || !encrypted ? "-" : "+") + "\n\n";
    }
    return text;
}

std::string session_report() {
#ifdef _WIN32
    return std::to_string(GetCurrentProcessId()) + "\n";
#else
    std::ostringstream report;
    int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
    report << ::getpid() << ' ' << ::getsid(0) << ' ' << (tty >= 0 ? 1 : 0) << '\n';
    if (tty >= 0) ::close(tty);
    // The signal mask and the ignored signals, as inherited across exec, then the umask.
    std::ifstream status("/proc/self/status");
    std::string blocked, ignored, umask;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
        if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
        if (line.rfind("Umask:", 0) == 0) umask = line.substr(6);
    }
    report << blocked << '\n' << ignored << '\n' << umask << '\n';
    std::vector<std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.push_back(entry.path().filename().string());
    // One of them is the listing's own descriptor; name what each points to.
    for (const auto& fd : fds) {
        std::error_code error;
        fs::path target = fs::read_symlink(fs::path("/proc/self/fd") / fd, error);
        if (!error) report << fd << ' ' << target.string() << '\n';
    }
    return report.str();
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    std::vector<std::string> arguments = utf8_arguments(argc, argv);
    arguments.erase(arguments.begin());
    const std::string command = arguments.empty() ? "" : arguments[0];
    const fs::path home = kestrova::executable_directory();
    // Read whole and closed at once, so the session report sees no descriptor of ours.
    std::istringstream script;
    {
        std::ifstream file(home / "fake_7z.script", std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        script.str(text.str());
    }
    const fs::path record_base = home / ("fake_7z." + command);

    // Read once, when first needed: "record" and the listing both look at it.
    std::optional<std::string> read_input;
    auto input = [&]() -> const std::string& {
        if (!read_input) read_input = read_stdin();
        return *read_input;
    };
    int exit_code = 0;
    bool wrote_out = false;
    std::string line;
    while (std::getline(script, line)) {
        std::istringstream fields(line);
        std::string who, action;
        fields >> who >> action;
        if (who != "*" && who != command) continue;
        std::string value;
        std::getline(fields >> std::ws, value);
        if (action == "out") {
            wrote_out = true;
            std::string text = unescape(value);
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        } else if (action == "err") {
            std::string text = unescape(value);
            std::fwrite(text.data(), 1, text.size(), stderr);
        } else if (action == "flood") {
            flood(std::stoul(value));
        } else if (action == "record") {
            std::string args;
            for (const auto& argument : arguments) args += argument + "\n";
            write_file(record_base.string() + ".args", args);
            write_file(record_base.string() + ".cwd", kestrova::path_to_utf8(fs::current_path()));
            write_file(record_base.string() + ".stdin", input());
        } else if (action == "session") {
            write_file(record_base.string() + ".session", session_report());
        } else if (action == "archive" && arguments.size() > 4) {
            // "u OLD . -u- -up…!NEW": the new archive follows the "!".
            const std::string named = command == "u" ? arguments[4].substr(arguments[4].find('!') + 1) : arguments[2];
            write_file(kestrova::path_from_utf8(named), std::string(std::stoul(value), 'z'));
            const bool plain = value.find(" plain") != std::string::npos;
            write_file(home / "fake_7z.listing", snapshot(fs::current_path(), !plain));
        } else if (action == "fill") {
            write_file(fs::current_path() / kestrova::path_from_utf8(value), "partial");
        } else if (action == "change") {
            const std::size_t blank = value.find(' ');
            write_file(kestrova::path_from_utf8(value.substr(0, blank)),
                       blank == std::string::npos ? "" : unescape(value.substr(blank + 1)));
        } else if (action == "delete") {
            fs::remove(kestrova::path_from_utf8(value));
        } else if (action == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
        } else if (action == "hang") {
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        } else if (action == "exit") {
            exit_code = std::stoi(value);
        }
    }
    if (command == "l" && !wrote_out && fs::exists(home / "fake_7z.listing")) {
        // Its file names are encrypted: without a password on the input it lists nothing.
        if (input().empty()) {
            std::fputs("Enter password (will not be echoed):\n", stdout);
            std::fflush(stdout);
            return 255;
        }
        const std::string text = "----------\n" + read_file(home / "fake_7z.listing");
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return exit_code;
}
