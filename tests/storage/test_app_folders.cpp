#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "storage/app_folders.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;
using namespace kestrova;

#ifndef _WIN32
namespace {
// Sets or unsets an environment variable for one test and restores it afterwards.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // Copied into a string, because the setenv below may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Not owned: the name must outlive the object, as the string literals passed here do.
    const char* name_;
    // Empty optional means the variable was unset, which the destructor restores differently from
    // a variable set to "".
    std::optional<std::string> old_;
};
}  // namespace

TEST(AppFolders, DataFolderComesFromAppdataOrTheHomeDirectory) {
    test::TempDir temp;
    EnvVar home("HOME", temp.path().c_str());
    {
        EnvVar appdata("APPDATA", nullptr);
        // Comes after the variable has changed and before the paths are read, so that they follow
        // the environment.
        seams::set_appdata(std::nullopt);
        EXPECT_EQ(APPDATA(), temp / "Kestrova");
        EXPECT_EQ(CONFIG_FILE(), temp / "Kestrova" / "config.json");
        EXPECT_EQ(BACKUP_ROOT(), temp / "Kestrova" / "backups");
        EXPECT_EQ(LOG_FILE(), temp / "Kestrova" / "kestrova.log");
    }
    {
        EnvVar appdata("APPDATA", (temp / "roaming").c_str());
        seams::set_appdata(std::nullopt);
        EXPECT_EQ(APPDATA(), temp / "roaming" / "Kestrova");
    }
    {
        // Set but empty counts as set: the folder is relative to the current directory.
        EnvVar appdata("APPDATA", "");
        seams::set_appdata(std::nullopt);
        EXPECT_EQ(APPDATA(), fs::path("Kestrova"));
    }
    seams::set_appdata(std::nullopt);
}
#endif

TEST(AppFolders, ConstantsAndResourcePath) {
    EXPECT_STREQ(APP_NAME, "Kestrova");
    EXPECT_STREQ(APP_VERSION, "1.1.0");
#ifdef _WIN32
    EXPECT_EQ(ARCHIVER_CREATION_FLAGS, 0x08000000u);
#else
    EXPECT_EQ(ARCHIVER_CREATION_FLAGS, 0u);
#endif
    // make_preferred matters on Windows, where the expected path must have backslashes throughout.
    EXPECT_EQ(resource_path("assets/app_icon.ico"),
              (executable_directory() / "assets" / "app_icon.ico").make_preferred());
    seams::set_resource_base(fs::path("/opt/elsewhere"));
    EXPECT_EQ(resource_path("tools/x"), (fs::path("/opt/elsewhere") / "tools" / "x").make_preferred());
    seams::set_resource_base(std::nullopt);
    EXPECT_TRUE(executable_directory().is_absolute());
}

class LogTest : public test::DataFolderTest {};

TEST_F(LogTest, FirstLineCreatesTheFolderAndEachLineIsTimeStamped) {
    // Without this, the test would not show that the first log call creates the folder.
    ASSERT_FALSE(fs::exists(appdata()));
    log("erste Zeile");
    log("zwei\nZeilen");
    const std::string text = test::read_file(LOG_FILE());
#ifdef _WIN32
    const std::string eol = "\r\n";
#else
    const std::string eol = "\n";
    struct stat info {};
    ASSERT_EQ(::stat(appdata().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);  // holds plain copies of documents
    ASSERT_EQ(::stat(LOG_FILE().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| )";
    // The line feed inside the second message becomes a normal line end, and "Zeilen" gets no
    // stamp. regex_match must cover the whole text, so an extra line fails too.
    const std::regex expected(stamp + "erste Zeile" + eol + stamp + "zwei" + eol + "Zeilen" + eol);
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// A log line is never a reason to fail the work it reports: a log that cannot be
// written is said on the standard error stream, at most once a run.
TEST_F(LogTest, ALogThatCannotBeWrittenFailsNothing) {
    fs::create_directories(LOG_FILE());  // a folder where the file should be
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(log("erste Zeile"));
    EXPECT_NO_THROW(log("zweite Zeile"));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string notice = "das Protokoll kann nicht geschrieben werden";
    const auto first = said.find(notice);
    // No notice also passes, since an earlier test in the same process may have used up the single
    // one. Testing npos first matters: npos + 1 wraps to 0.
    EXPECT_TRUE(first == std::string::npos || said.find(notice, first + 1) == std::string::npos)
        << said;
    EXPECT_TRUE(fs::is_directory(LOG_FILE()));
}

TEST_F(LogTest, OpenExplorerCreatesAMissingFolderWithItsParents) {
    const fs::path folder = temp_ / "a" / "b" / "Arbeitsordner";
    open_explorer(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    ASSERT_EQ(opened_folders_.size(), 1u);
    EXPECT_EQ(opened_folders_[0], folder);
}

#ifndef _WIN32
TEST(AppFolders, OpenExplorerStartsXdgOpenAndLeavesNoZombie) {
    test::TempDir temp;
    fs::create_directory(temp / "bin");
    fs::create_symlink(executable_directory() / "record_args", temp / "bin" / "xdg-open");
    const fs::path record = temp / "args.txt";
    EnvVar path("PATH", (temp / "bin").c_str());
    EnvVar target("RECORD_ARGS_FILE", record.c_str());

    const fs::path folder = temp / "Daten mit Leerzeichen";
    open_explorer(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    for (int i = 0; i < 200 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test::read_file(record), path_to_utf8(folder) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // No child of ours is left to reap.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// xdg-open's exit code is its answer: anything but 0 is a folder no file manager took.
TEST(AppFolders, OpenExplorerFailsWhenXdgOpenSaysNoOrIsMissing) {
    test::TempDir temp;
    fs::create_directory(temp / "bin");
    const fs::path folder = temp / "Arbeit";
    struct Case {
        const char* name;
        const char* script;  // nullptr: no xdg-open on PATH
        std::vector<std::string> said;  // in the error; none: no error
    };
    const Case cases[] = {
        {"took it", "exit 0", {}},
        {"no file manager", "echo 'xdg-open: no method available' >&2; exit 3",
         {"kein Dateimanager eingerichtet", "(xdg-open: Exit 3)", "xdg-open: no method available"}},
        {"the file manager failed", "exit 4", {"(xdg-open: Exit 4)"}},
        {"missing", nullptr, {"xdg-open wurde nicht gefunden"}},
    };
    EnvVar path("PATH", (temp / "bin").c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(temp / "bin" / "xdg-open");
        if (c.script) {
            test::write_file(temp / "bin" / "xdg-open", std::string("#!/bin/sh\n") + c.script + "\n");
            fs::permissions(temp / "bin" / "xdg-open", fs::perms::owner_all);
        }
        std::string error;
        try {
            open_explorer(folder);
        } catch (const Error& failure) {
            error = failure.what();
        }
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(error.empty(), c.said.empty()) << error;
        for (const std::string& part : c.said) EXPECT_NE(error.find(part), std::string::npos) << error;
    }
}
#endif

// With the backups kept encrypted the log names no document, only how many there are.
TEST(DocumentsForLog, NamesThemOrOnlyCountsThem) {
    const std::vector<std::string> names{"Brief.odt", "Akten/Steuer.xlsx"};
    EXPECT_EQ(documents_for_log(names), "Brief.odt, Akten/Steuer.xlsx");
    EXPECT_EQ(text_for_log("ERROR: Brief.odt : Zugriff verweigert"), "ERROR: Brief.odt : Zugriff verweigert");
    set_log_names_documents(false);
    EXPECT_EQ(documents_for_log(names), "2 Dokumente");
    EXPECT_EQ(documents_for_log({"Brief.odt"}), "1 Dokument");
    EXPECT_EQ(text_for_log("ERROR: Brief.odt : Zugriff verweigert").find("Brief"), std::string::npos);
    set_log_names_documents(true);
    EXPECT_EQ(documents_for_log({"Brief.odt"}), "Brief.odt");
}
