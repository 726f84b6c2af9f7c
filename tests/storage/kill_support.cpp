#include "kill_support.hpp"

#include "system/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.insert(path_to_utf8(it->path().filename()));
    return names;
}

}  // namespace kestrova::test

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "fake_archiver.hpp"
#include "storage/archive.hpp"
#include "system/error.hpp"
#include "system/process.hpp"
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char** environ;

namespace kestrova::test {

Tree document_tree(int version, int folders, int files_per_folder) {
    Tree tree;
    const std::string v = std::to_string(version);
    for (int folder = 0; folder < folders; ++folder) {
        const std::string directory = "akte-" + std::to_string(folder) + "/";
        tree[directory] = "";
        for (int file = 0; file < files_per_folder; ++file) {
            std::string text;
            for (int line = 0; line < 40; ++line)
                text += "Fassung " + v + ", Akte " + std::to_string(folder) + ", Dokument " +
                        std::to_string(file) + ", Zeile " + std::to_string(line) + "\n";
            tree[directory + "dokument-" + std::to_string(file) + ".txt"] = text;
        }
    }
    tree["leer/"] = "";
    tree["Übersicht – März.txt"] = "Fassung " + v;
    return tree;
}

void write_tree(const fs::path& root, const Tree& tree) {
    fs::create_directories(root);
    for (const auto& [relative, content] : tree) {
        if (relative.back() == '/')
            fs::create_directories(root / path_from_utf8(relative));
        else
            write_file(root / path_from_utf8(relative), content);
    }
}

Tree read_tree(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = path_to_utf8(entry.path().lexically_relative(root));
        if (entry.is_directory())
            tree[relative + "/"] = "";
        else
            tree[relative] = read_file(entry.path());
    }
    return tree;
}

std::optional<Tree> archive_content(const fs::path& archive, const fs::path& scratch,
                                    const std::string& password) {
    fs::remove_all(scratch);
    const ProcessResult result = run_process(
        seven_zip_path(),
        {"x", path_to_utf8(archive), "-o" + path_to_utf8(scratch), "-p" + password, "-y"});
    if (result.exit_code != 0) return std::nullopt;
    return read_tree(scratch);
}

bool exists_now(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void clear_beside_archive(const fs::path& archive) {
    for (const auto& name : entries(archive.parent_path()))
        if (name != path_to_utf8(archive.filename())) fs::remove_all(archive.parent_path() / name);
}

std::unique_ptr<TempDir> on_other_volume(const fs::path& here) {
    struct stat mine {};
    if (::stat(here.c_str(), &mine) != 0) return nullptr;
    for (const char* candidate : {"/dev/shm", "/tmp", "/var/tmp"}) {
        struct stat there {};
        if (::stat(candidate, &there) == 0 && there.st_dev != mine.st_dev &&
            ::access(candidate, W_OK) == 0)
            return std::make_unique<TempDir>(candidate);
    }
    return nullptr;
}

void kill_orphans() {
#ifdef __linux__
    const std::string me = std::to_string(::getpid());
    for (;;) {
        std::vector<pid_t> orphans;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string stat;
            try {
                stat = read_file(entry.path() / "stat");
            } catch (const Error&) {
                continue;  // gone meanwhile
            }
            // "pid (comm) state ppid ...": comm may hold blanks, so read after the last ')'.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 1));
            std::string state, parent;
            fields >> state >> parent;
            if (parent == me) orphans.push_back(std::stoi(name));
        }
        if (orphans.empty()) return;
        for (pid_t orphan : orphans) {
            ::kill(orphan, SIGKILL);
            ::waitpid(orphan, nullptr, 0);
        }
    }
#endif
}

Child::Child(const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw Error("pipe2");
    output_ = pipe_ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    const std::string program = test_program("lock_child").string();
    std::vector<std::string> all = {program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (failed != 0) {
        ::close(output_);
        throw Error("posix_spawn " + program);
    }
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    ::close(output_);
}

bool Child::wait_for_line(const std::string& line) {
    while (seen_.find(line + "\n") == std::string::npos) {
        pollfd ready{output_, POLLIN, 0};
        if (::poll(&ready, 1, 120'000) <= 0) return false;
        char buffer[256];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got <= 0) return false;
        seen_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// Once reaped, its pid may already belong to another process.
void Child::kill() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

bool Child::wait() {
    if (!reaped_) {
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    if (WIFSIGNALED(status_)) return true;
    EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << "child failed: " << seen_;
    return false;
}

bool Child::running() {
    if (reaped_) return false;
    reaped_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return !reaped_;
}

void KillSeries::SetUp() {
    DataFolderTest::SetUp();
#ifdef __linux__
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#endif
    seed_ = std::random_device{}();
    random_.seed(seed_);
    RecordProperty("seed", std::to_string(seed_));
}

}  // namespace kestrova::test

#endif  // _WIN32
