// The archiver's runs: its output as text and as German messages, its percentages, the
// password on its input alone, and its end with the program.
#include <functional>

#include "archive_test_support.hpp"
#include "storage/archiver.hpp"

namespace kestrova {
namespace {

using namespace archive_test;

#ifdef _WIN32
const char* const kMissingArchiver =
    "Die integrierte 7-Zip-Komponente fehlt.\n\nBitte build_exe.bat erneut ausführen.";
#else
const char* const kMissingArchiver =
    "Die 7-Zip-Komponente fehlt.\n\nBitte das Paket 7zip installieren (sudo apt-get install 7zip).";
#endif

// ---------------------------------------------------------------- run_7z with the fake

TEST_F(FakeArchiveTest, OutputIsDecodedAsUtf8WithReplacementAndLineFeeds) {
    const struct {
        const char* written;  // escapes as the fake reads them
        const char* decoded;
    } cases[] = {
        {"a\\r\\nb\\rc\\nd\\r\\r\\n", "a\nb\nc\nd\n\n"},
        {"\\xc3\\xa4\\xe2\\x82\\xac\\xf0\\x9f\\x98\\x80", "ä€😀"},
        {"x\\xffy", "x\uFFFDy"},
        {"\\xe2\\x82y", "\uFFFDy"},                   // a broken-off sequence is one
        {"\\xed\\xa0\\x80", "\uFFFD\uFFFD\uFFFD"},    // a surrogate is no character
        {"\\xc0\\xaf", "\uFFFD\uFFFD"},               // nor an overlong form
        {"ende\\xf0\\x9f\\x98", "ende\uFFFD"},
    };
    for (const auto& c : cases) {
        fake_.script(std::string("t out ") + c.written + "\nt err " + c.written + "\n");
        const ProcessResult result = run_7z({"t", "x.7z"});
        EXPECT_EQ(result.standard_output, c.decoded) << c.written;
        EXPECT_EQ(result.standard_error, c.decoded) << c.written;
    }
}

TEST_F(FakeArchiveTest, NonZeroExitFailsWithTheOutputOrTheCodeAndIsLogged) {
    const struct {
        const char* script;
        int code;
        const char* message;  // nullptr: success
    } cases[] = {
        {"t exit 2\n", 2, "7-Zip-Fehlercode 2"},
        {"t out \\x20 Warnung\\r\\n\nt err Details \\n\nt exit 1\n", 1, "Warnung\n\nDetails"},
        {"t err \\nCommand Line Error:\\n\nt exit 7\n", 7, "Command Line Error:"},
        {"t out \\xc2\\xa0 \\n\nt exit 255\n", 255, "7-Zip-Fehlercode 255"},
        {"t out Everything is Ok\n", 0, nullptr},
    };
    const std::string archive = path_to_utf8(temp_ / "Tresor mit Leerzeichen.7z");
    for (const auto& c : cases) {
        fake_.script(c.script);
        // A password switch among the first three arguments is never logged.
        const std::vector<std::string> arguments = {"t", archive, "-pGeheim", "-y"};
        if (c.message) {
            try {
                run_7z(arguments);
                ADD_FAILURE() << c.script;
            } catch (const Error& error) {
                EXPECT_EQ(error.message(), c.message);
            }
        } else {
            EXPECT_EQ(run_7z(arguments).exit_code, 0);
        }
        EXPECT_EQ(logged().back(), "7-Zip Exit " + std::to_string(c.code) + ": t " + archive);
    }
    EXPECT_EQ(logged().size(), std::size(cases));
}

// The causes a user can mend get a German sentence first, the archiver's own words after
// a blank line; its password prompt is never part of the message.
TEST_F(FakeArchiveTest, FailuresTheUserCanMendAreNamedInGermanFirst) {
    const char* const prompt = "Enter password (will not be echoed):";
    const struct {
        std::string script;
        std::string message;
    } cases[] = {
        {std::string("t out ") + prompt + "\\n\nt err ERROR: Wrong password\\n\nt exit 2\n", "ERROR: Wrong password"},
        {std::string("t out Scanning\\n") + prompt + "\\n\\nWARNING: Sharing violation.\\n.\\\\Brief.txt\\n\\n"
             "WARNINGS for files:\\n\\n.\\\\Brief.txt : Sharing violation.\\n\nt exit 1\n",
         "Die Datei „Brief.txt“ ist in einem anderen Programm geöffnet und kann nicht gelesen werden. Bitte "
         "schließen Sie sie dort und versuchen Sie es erneut.\n\nScanning\n\nWARNING: Sharing violation.\n.\\"
         "Brief.txt\n\nWARNINGS for files:\n\n.\\Brief.txt : Sharing violation."},
        {"t out WARNING: errno=13 : Permission denied\\nUnterordner/geheim.txt\\n\nt exit 1\n",
         "Die Datei „Unterordner/geheim.txt“ kann nicht gelesen werden: es fehlt die Berechtigung. Bitte prüfen "
         "Sie die Zugriffsrechte und versuchen Sie es erneut.\n\nWARNING: errno=13 : Permission denied\n"
         "Unterordner/geheim.txt"},
        {"t err ERROR: errno=28 : No space left on device\\n\nt exit 2\n",
         "Auf dem Datenträger ist nicht genug Speicherplatz frei. Bitte schaffen Sie Platz und versuchen Sie es "
         "erneut.\n\nERROR: errno=28 : No space left on device"},
        {"t err ERROR: There is not enough space on the disk.\\n\nt exit 2\n",
         "Auf dem Datenträger ist nicht genug Speicherplatz frei. Bitte schaffen Sie Platz und versuchen Sie es "
         "erneut.\n\nERROR: There is not enough space on the disk."},
    };
    for (const auto& c : cases) {
        fake_.script(c.script);
        try {
            run_7z({"t", "x.7z"}, std::nullopt, "pw");
            ADD_FAILURE() << c.script;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), c.message) << c.script;
        }
    }
}

// ---------------------------------------------------------------- missing archiver

// A copy of the probe program in a folder without "tools": neither lookup finds an
// archiver. (In the build folder the fallback beside the executables always exists.)
TEST_F(ArchiveTest, MissingArchiverFailsEveryOperationWithoutStartingAChild) {
    const fs::path probe = temp_ / "programm" / ("archive_probe" + std::string(test::kExeSuffix));
    fs::create_directories(probe.parent_path());
    fs::copy_file(test::test_program("archive_probe"), probe);
    const fs::path source = temp_ / "Arbeitsordner";
    fs::create_directories(source);
    const fs::path archive = temp_ / "neu" / "ablage" / "tresor.7z";
    const fs::path probe_appdata = temp_ / "probe-appdata";
    const std::string appdata_text = path_to_utf8(probe_appdata);

    const std::vector<std::vector<std::string>> runs = {
        {appdata_text, "create", path_to_utf8(source), path_to_utf8(archive), "pw"},
        {appdata_text, "validate", path_to_utf8(archive), "pw"},
        {appdata_text, "extract", path_to_utf8(archive), path_to_utf8(temp_ / "ziel"), "pw"},
    };
    for (const auto& arguments : runs) {
        const ProcessResult result = run_process(probe, arguments);
        EXPECT_EQ(result.exit_code, 1) << arguments[1];
        EXPECT_EQ(result.standard_output, kMissingArchiver) << arguments[1];
    }
    // The create made the archive's folder first and left nothing in it.
    EXPECT_TRUE(fs::is_directory(archive.parent_path()));
    EXPECT_TRUE(names_in(archive.parent_path()).empty());
    EXPECT_FALSE(fs::exists(temp_ / "ziel"));
    // No archiver run, but each failure is in the log.
    const std::string log = test::read_file(probe_appdata / "kestrova.log");
    const std::string missing = "7-Zip fehlt: " + path_to_utf8(probe.parent_path() / "tools" / test::kArchiverFile);
    std::size_t count = 0;
    for (std::size_t at = log.find(missing); at != std::string::npos; at = log.find(missing, at + 1)) ++count;
    EXPECT_EQ(count, 3u) << log;
    EXPECT_EQ(log.find("7-Zip Exit"), std::string::npos);
}

// ---------------------------------------------------------------- passwords

const char* const kBadPassword =
    "Das Passwort darf keine Zeilenumbrüche oder andere unsichtbare Zeichen enthalten.";

// The archiver reads the password up to the first line end: an archive made with a
// line feed in it would open with the first line only. No operation starts it then.
TEST_F(FakeArchiveTest, PasswordsWithLineBreaksOrControlCharactersAreRefusedBeforeTheArchiverRuns) {
    const fs::path source = temp_ / "Arbeitsordner";
    test::write_file(source / "Brief.txt", "x");
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    test::write_file(archive, "altes Archiv");
    fake_.script("* record\na archive 100\n");
    const std::string refused[] = {"Zeile1\nZeile2-lang", "Zeile1\r\nZeile2", "ende\r", "\n",
                                   std::string("null\0drin", 9), "glocke\a", "entf\x7f", "c1\u0085zeile"};
    for (const std::string& password : refused) {
        const std::function<void()> operations[] = {
            [&] { create_archive(source, archive, password); },
            [&] { validate_7z_archive(archive, password); },
            [&] { extract_archive(archive, temp_ / "ziel", password); },
            [&] { run_7z({"t", path_to_utf8(archive)}, std::nullopt, password); },
        };
        for (const auto& operation : operations) {
            try {
                operation();
                ADD_FAILURE() << password;
            } catch (const Error& error) {
                EXPECT_EQ(error.message(), kBadPassword);
            }
        }
    }
    EXPECT_TRUE(logged().empty());  // no archiver run at all
    EXPECT_FALSE(fs::exists(fake_.path().parent_path() / "fake_7z.a.args"));
    EXPECT_FALSE(fs::exists(temp_ / "ziel"));
    EXPECT_EQ(test::read_file(archive), "altes Archiv");
    EXPECT_EQ(names_in(archive.parent_path()), std::set<std::string>{"tresor.7z"});
}

// Hard but allowed passwords: each archive opens with exactly "-p{password}" on the
// archiver's command line, and not with the password cut short at either end. 7-Zip
// keeps a tab that comes on its input, so a tab is allowed.
TEST_F(ArchiveTest, HardPasswordsOpenWithExactlyTheFullPasswordByHand) {
    const fs::path source = temp_ / "Arbeitsordner";
    test::write_file(source / "Brief.txt", "Inhalt");
    const std::string passwords[] = {
        " Leerzeichen vorn", "Leerzeichen hinten ", "Ümläute ßÄÖ€", "'einfach'", "Back\\slash\\",
        "100%!x!%PATH%", "Tab\tinnen", "\tTab vorn", "Tab hinten\t",
#ifndef _WIN32
        // The Windows archiver's own command-line parser has no escape for a double
        // quote, so there such a password cannot be typed after "-p" at all.
        "\"doppelt\" zitiert",
#endif
    };
    const fs::path archive = temp_ / "tresor.7z";
    for (const std::string& password : passwords) {
        create_archive(source, archive, password);
        EXPECT_EQ(run_archiver_by_hand({"t", path_to_utf8(archive), password_switch(password), "-y"}), 0)
            << password;
        for (const std::string& cut : {password.substr(1), password.substr(0, password.size() - 1)})
            EXPECT_NE(run_archiver_by_hand({"t", path_to_utf8(archive), password_switch(cut), "-y"}), 0)
                << password;
    }
}

#ifndef _WIN32
// Other local users can read every process's arguments; the password must not be there.
TEST_F(ArchiveTest, PasswordNeverAppearsInTheRunningArchiversArguments) {
    const fs::path source = temp_ / "Arbeitsordner";
    test::write_file(source / "gross.bin", random_bytes(6 << 20, 11));
    const std::string password = kPasswords[0];

    std::atomic<bool> done{false};
    std::string failure;
    std::thread worker([&] {
        try {
            create_archive(source, temp_ / "tresor.7z", password);
        } catch (const Error& error) {
            failure = error.message();
        }
        done = true;
    });
    std::set<std::string> seen;
    const pid_t self = ::getpid();
    while (!done) {
        std::error_code error;
        for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
            const std::string pid = it->path().filename().string();
            std::string arguments;
            try {
                if (pid.find_first_not_of("0123456789") != std::string::npos || parent_of(pid) != self)
                    continue;
                arguments = test::read_file(it->path() / "cmdline");
            } catch (const std::exception&) {
                continue;  // the child ended between the listing and the reads
            }
            for (char& c : arguments) c = c == '\0' ? ' ' : c;
            if (!arguments.empty()) seen.insert(arguments);
        }
    }
    worker.join();
    ASSERT_EQ(failure, "");
    bool saw_create = false;
    for (const auto& arguments : seen) {
        EXPECT_EQ(arguments.find(password), std::string::npos) << arguments;
        saw_create = saw_create || arguments.find(" a -t7z ") != std::string::npos;
    }
    EXPECT_TRUE(saw_create) << "the archiver was never seen running";
}

// ---------------------------------------------------------------- the archiver dies with us

bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";  // a zombie has ended
}

// A child of `parent` whose command line holds `needle`; 0 when there is none.
pid_t child_with(pid_t parent, const std::string& needle) {
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || parent_of(pid) != parent) continue;
        std::string arguments;
        try {
            arguments = test::read_file(it->path() / "cmdline");
        } catch (const Error&) {
            continue;
        }
        for (char& c : arguments) c = c == '\0' ? ' ' : c;
        if (arguments.find(needle) != std::string::npos) return std::stoi(pid);
    }
    return 0;
}

// The program killed while the real archiver packs a big folder: the archiver must not
// go on writing a temporary archive that nobody will ever use.
TEST_F(ArchiveTest, ArchiverEndsSoonAfterTheProgramIsKilled) {
    const fs::path source = temp_ / "Arbeitsordner";
    test::write_file(source / "gross.bin", random_words(48 << 20, 5));
    const fs::path probe = test::test_program("archive_probe");
    std::thread runner([&] {
        run_process(probe, {path_to_utf8(temp_ / "probe-appdata"), "create", path_to_utf8(source),
                            path_to_utf8(temp_ / "tresor.7z"), kPasswords[0]});
    });
    pid_t probe_pid = 0, archiver = 0;
    for (int i = 0; i < 2000 && archiver == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (probe_pid == 0) probe_pid = child_with(::getpid(), "archive_probe");
        if (probe_pid != 0) archiver = child_with(probe_pid, " a -t7z ");
    }
    ASSERT_NE(archiver, 0) << "the archiver was never seen running";
    ::kill(probe_pid, SIGKILL);
    runner.join();

    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gone = process_gone(archiver);
    }
    EXPECT_TRUE(gone) << "the archiver outlived the program";
    if (!gone) ::kill(archiver, SIGKILL);
}

#endif

// ---------------------------------------------------------------- progress

// Odd output of the archiver, written in pieces: what is reported, and the message
// that a failure quotes without the percentages that were written over.
TEST_F(FakeArchiveTest, PercentagesAreReadFromOddOutputAndMessagesStayIntact) {
    auto back = [](int count) {  // backspaces, as the fake writes them
        std::string text;
        for (int i = 0; i < count; ++i) text += "\\x08";
        return text;
    };
    const std::string wipe4 = back(4) + "    " + back(4);
    const struct {
        std::string script;
        std::vector<int> reported;
        const char* message;  // nullptr: success
    } cases[] = {
        {"t out Everything is Ok\\n\n", {}, nullptr},  // no percentage at all
        {"t out   0%" + wipe4 + "100%" + wipe4 + "\nt err Fehler beim Lesen\nt exit 2\n", {0, 100},
         "Fehler beim Lesen"},
        // A percentage split across two pieces of output.
        {"t out   4\nt sleep 50\nt out 2%" + wipe4 + " 42%" + wipe4 + " 43%\\n\n", {42, 43}, nullptr},
        // A file name that holds a percentage, and the scan's "0M Scan", are text.
        {"t out   0M Scan" + back(9) + "\nt out  10% + Rabatt 50%.txt" + back(23) + "\n", {10}, nullptr},
        {"t out Zeile eins\\n  5%" + wipe4 + "Fehler: kaputt \\n\nt exit 2\n", {5}, "Zeile eins\nFehler: kaputt"},
        {"t out 250%\\n 7%\\n\n", {7}, nullptr},  // beyond 100: not a percentage
    };
    for (const auto& c : cases) {
        fake_.script(c.script);
        std::vector<int> reported;
        auto collect = [&](int percent) { reported.push_back(percent); };
        try {
            run_7z({"t", "x.7z"}, std::nullopt, "pw", collect);
            EXPECT_EQ(c.message, nullptr) << c.script;
        } catch (const Error& error) {
            ASSERT_NE(c.message, nullptr) << c.script;
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(reported, c.reported) << c.script;
    }
    fake_.script("t record\n");
    run_7z({"t", "x.7z", "-y"}, std::nullopt, "pw", [](int) {});
    EXPECT_EQ(fake_.recorded_args("t"), (std::vector<std::string>{"t", "x.7z", "-y", "-bsp1"}));
    EXPECT_EQ(logged().back(), "7-Zip Exit 0: t x.7z -y");
}

}  // namespace
}  // namespace kestrova
