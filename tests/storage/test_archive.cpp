// The archive engine's own steps: the archive path rules, and the lock and the unlock
// as the callers see them.
#include <functional>
#include <regex>

#include "archive_test_support.hpp"
#include "system/atomic_file.hpp"

namespace kestrova {
namespace {

using namespace archive_test;

const char* const kEmptyArchive = "Das erzeugte Archiv ist leer oder ungültig.";

using Tree = std::map<std::string, std::string>;

class CurrentDirectory {
public:
    explicit CurrentDirectory(const fs::path& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~CurrentDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// The folder as the real archiver gives it back.
std::map<std::string, std::string> extracted(const fs::path& archive, const fs::path& scratch,
                                             const std::string& password) {
    fs::remove_all(scratch);
    extract_archive(archive, scratch, password);
    return test::folder_tree(scratch);
}

// ---------------------------------------------------------------- path rules

TEST(NormalizeArchivePath, ForcesTheSevenZipSuffixOnCleanedText) {
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
#ifdef _WIN32
        {"D:\\Tresor\\daten.zip", "D:\\Tresor\\daten.7z"},
        {"D:\\Tresor\\daten", "D:\\Tresor\\daten.7z"},
        {"D:\\Tresor\\mein.archiv", "D:\\Tresor\\mein.7z"},
        {"D:\\Tresor\\daten.tar.gz", "D:\\Tresor\\daten.tar.7z"},
        {"D:\\Tresor\\daten.", "D:\\Tresor\\daten..7z"},
        {"D:\\Tresor\\", "D:\\Tresor.7z"},
        {"C:/Daten/tresor.7z", "C:\\Daten\\tresor.7z"},
        {"\\\\server\\share\\a\\.\\b.ZIP", "\\\\server\\share\\a\\b.7z"},
        {"D:\\a\\..\\b\\x.7Z", "D:\\a\\..\\b\\x.7Z"},
#else
        {"/tresor/daten.zip", "/tresor/daten.7z"},
        {"/tresor/daten", "/tresor/daten.7z"},
        {"/tresor/mein.archiv", "/tresor/mein.7z"},
        {"/tresor/daten.tar.gz", "/tresor/daten.tar.7z"},
        {"/tresor/daten.", "/tresor/daten..7z"},
        {"/tresor/", "/tresor.7z"},
        {"/daten//./tresor.7z", "/daten/tresor.7z"},
        {"/a/../b/x.7Z", "/a/../b/x.7Z"},  // ".." stays, upper-case suffix kept
        {"/tresor/DATEN.ZIP", "/tresor/DATEN.7z"},
        {"/tresor/.7z", "/tresor/.7z.7z"},  // a leading dot starts no suffix
        {"tresor/daten", "tresor/daten.7z"},
#endif
        {" \t\u00a0\u3000tresor.zip\u00a0\n", "tresor.7z"},
    };
    for (const auto& c : cases) {
        const fs::path result = normalize_archive_path(c.value);
        EXPECT_EQ(path_to_utf8(result), c.expected) << c.value;
    }
    // No name to put a suffix on.
    for (const char* value : {"", "   ", ".", "/"}) EXPECT_THROW(normalize_archive_path(value), Error) << value;
}

TEST(ArchiveSuffix, IsTheLastComponentFromItsLastInnerDot) {
    const struct {
        const char* path;
        const char* suffix;
    } cases[] = {{"daten.7Z", ".7Z"},        {"a.tar.gz", ".gz"}, {".7z", ""},   {"daten.", ""},
                 {"daten", ""},              {"ord.ner/daten", ""}, {"x/y.7z", ".7z"}};
    for (const auto& c : cases) EXPECT_EQ(archive_suffix(c.path), c.suffix) << c.path;
}

// ---------------------------------------------------------------- lock and unlock with the fake

// The commands as the archiver sees them: the password only on standard input (twice for
// an update: old archive and new one), "-p" bare for "a" and "u", absent for "t", "l" and "x".
TEST_F(FakeArchiveTest, CommandLinesCarryNoPasswordAndInputCarriesIt) {
    const std::string password = kPasswords[0];
    const fs::path source = temp_ / "Arbeitsordner";
    // What the fake extracts, so that the extraction finds in place all that is listed.
    test::write_file(source / "Dokument.txt", "partial");
    const fs::path archive = temp_ / "tresor.7z";

    fake_.script("* record\na archive 100\nu archive 90\nx fill Dokument.txt\n");
    create_archive(source, archive, password);
    const auto create_args = fake_.recorded_args("a");
    ASSERT_EQ(create_args.size(), 12u);
    const std::string temporary = create_args[2];
    EXPECT_TRUE(std::regex_match(temporary, std::regex(std::regex_replace(
                                                path_to_utf8(temp_ / "tresor_"), std::regex(R"([.\\])"),
                                                R"(\$&)") + R"([a-z0-9_]{8}\.tmp\.7z)")))
        << temporary;
    EXPECT_EQ(create_args, (std::vector<std::string>{"a", "-t7z", temporary, ".", "-p", "-sccUTF-8", "-spd",
                                                     "-mhe=on", "-mx=7", "-ms=4m", "-m0=lzma2:c=512k", "-y"}));
    EXPECT_TRUE(same_place(path_from_utf8(fake_.recorded("a", "cwd")), source));
    EXPECT_EQ(fake_.recorded("a", "stdin"), password + "\n");
    EXPECT_EQ(fake_.recorded_args("t"), (std::vector<std::string>{"t", temporary, "-sccUTF-8", "-spd", "-y"}));
    EXPECT_EQ(fake_.recorded("t", "stdin"), password + "\n");
    // The last listing is the check that the names do not list without the password.
    EXPECT_EQ(fake_.recorded_args("l"), (std::vector<std::string>{"l", temporary, "-sccUTF-8", "-spd", "-y"}));
    EXPECT_EQ(fake_.recorded("l", "stdin"), "");
    EXPECT_EQ(test::read_file(archive), std::string(100, 'z'));
    EXPECT_FALSE(fs::exists(temporary));

    const fs::path destination = temp_ / "ziel";
    extract_archive(archive, destination, password);
    // It runs in the staging folder beside the destination, which it fills.
    EXPECT_EQ(fake_.recorded_args("x"), (std::vector<std::string>{"x", path_to_utf8(archive), "-sccUTF-8", "-spd", "-y"}));
    const fs::path staged = path_from_utf8(fake_.recorded("x", "cwd"));
    EXPECT_TRUE(same_place(staged.parent_path(), temp_.path())) << path_to_utf8(staged);
    EXPECT_EQ(path_to_utf8(staged.filename()).rfind(".kx-", 0), 0u) << path_to_utf8(staged);
    EXPECT_EQ(fake_.recorded("x", "stdin"), password + "\n");
    EXPECT_EQ(fake_.recorded_args("l"),
              (std::vector<std::string>{"l", "-slt", path_to_utf8(archive), "-sccUTF-8", "-spd", "-y"}));
    EXPECT_EQ(fake_.recorded("l", "stdin"), password + "\n");
    EXPECT_EQ(test::read_file(destination / "Dokument.txt"), "partial");


    // With an archive in place, the next lock updates it into a new temporary archive.
    create_archive(source, archive, password);
    const auto update_args = fake_.recorded_args("u");
    ASSERT_EQ(update_args.size(), 14u);
    const std::string updated = update_args[4].substr(update_args[4].find('!') + 1);
    EXPECT_NE(updated, temporary);
    EXPECT_EQ(update_args, (std::vector<std::string>{"u", path_to_utf8(archive), ".", "-u-",
                                                     "-up0q0r2x2y2z1w2!" + updated, "-t7z", "-p", "-sccUTF-8",
                                                     "-spd", "-mhe=on", "-mx=7", "-ms=4m", "-m0=lzma2:c=512k", "-y"}));
    EXPECT_TRUE(same_place(path_from_utf8(fake_.recorded("u", "cwd")), source));
    EXPECT_EQ(fake_.recorded("u", "stdin"), password + "\n" + password + "\n");
    EXPECT_EQ(test::read_file(archive), std::string(90, 'z'));
    EXPECT_FALSE(fs::exists(updated));

    // The old archive is listed before the update (no plain data in it); each result is
    // said once it has been compared and put in place.
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "7-Zip Exit 0: a -t7z " + temporary,
                            "7-Zip Exit 0: l -slt " + temporary,
                            "7-Zip Exit 255: l " + temporary,
                            "7-Zip Exit 0: t " + temporary,
                            "Archiv vollständig neu erstellt: " + path_to_utf8(archive),
                            "7-Zip Exit 0: l -slt " + path_to_utf8(archive),
                            "7-Zip Exit 0: x " + path_to_utf8(archive),
                            "7-Zip Exit 0: l -slt " + path_to_utf8(archive),
                            "7-Zip Exit 0: u " + path_to_utf8(archive) + " .",
                            "7-Zip Exit 0: l -slt " + updated,
                            "7-Zip Exit 255: l " + updated,
                            "7-Zip Exit 0: t " + updated,
                            "Archiv aus dem bisherigen aktualisiert: " + path_to_utf8(archive),
                        }));
}

TEST_F(FakeArchiveTest, FailedCreateKeepsTheOldArchiveAndLeavesNoTemporaryFile) {
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"a err Fehler beim Packen\na exit 2\n", "Fehler beim Packen"},
        {"a archive 50\nt out Wrong password?\nt exit 2\n", "Wrong password?"},
        {"a archive 0\n", kEmptyArchive},
        {"", kEmptyArchive},  // the archiver claims success but made nothing
    };
    const fs::path source = temp_ / "Arbeitsordner";
    fs::create_directories(source);
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    test::write_file(archive, "altes Archiv");
    for (const auto& c : cases) {
        fake_.script(c.script);
        try {
            create_archive(source, archive, "pw");
            ADD_FAILURE() << c.script;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(test::read_file(archive), "altes Archiv");
        EXPECT_EQ(names_in(archive.parent_path()), std::set<std::string>{"tresor.7z"}) << c.script;
    }
}

TEST_F(FakeArchiveTest, FailedExtractionLeavesNoFolderBehind) {
    const fs::path archive = temp_ / "tresor.7z";
    test::write_file(archive, "x");
    fake_.script("x fill teil.txt\nx err Datenfehler\nx exit 2\n");

    // Missing destination: still missing. Empty destination: still there and empty.
    for (bool existed : {false, true}) {
        const fs::path destination = temp_ / "ziel";
        if (existed) fs::create_directory(destination);
        try {
            extract_archive(archive, destination, "pw");
            ADD_FAILURE();
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), "Datenfehler");
        }
        EXPECT_EQ(fs::exists(destination), existed);
        std::set<std::string> expected = {"appdata", "app", "tresor.7z"};
        if (existed) {
            EXPECT_FALSE(has_entries(destination));
            expected.insert("ziel");
        }
        EXPECT_EQ(names_in(temp_.path()), expected);
    }
}

TEST_F(FakeArchiveTest, ExtractRefusesOtherSuffixesBeforeRunningTheArchiver) {
    fake_.script("* record\n");
    for (const char* name : {"tresor.zip", "tresor", "tresor.7z.bak"}) {
        try {
            extract_archive(temp_ / name, temp_ / "ziel", "pw");
            ADD_FAILURE() << name;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(),
                      "Das konfigurierte Archiv ist keine .7z-Datei.\n\nBitte die Einstellungen "
                      "öffnen und ein .7z-Archiv auswählen.");
        }
    }
    EXPECT_TRUE(logged().empty());
    EXPECT_FALSE(fs::exists(temp_ / "ziel"));
    // An upper-case suffix passes.
    extract_archive(temp_ / "tresor.7Z", temp_ / "ziel", "pw");
    EXPECT_EQ(fake_.recorded_args("l")[2], path_to_utf8(temp_ / "tresor.7Z"));
}

// ---------------------------------------------------------------- the real archiver

TEST_F(ArchiveTest, RoundTripRestoresTheFolderAndNeverLogsThePassword) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    int round = 0;
    for (const std::string password : kPasswords) {
        // The second archive's suffix is upper case: it passes unchanged.
        const fs::path archive = temp_ / ("ablage" + std::to_string(round)) /
                                 (round == 0 ? "Tresor.7z" : "Tresor.7Z");
        const fs::path destination = temp_ / ("neu" + std::to_string(round)) / "Arbeitsordner";
        ++round;
        create_archive(source, archive, password);
        EXPECT_EQ(names_in(archive.parent_path()), std::set<std::string>{path_to_utf8(archive.filename())});

        extract_archive(archive, destination, password);
        EXPECT_EQ(test::folder_tree(destination), test::folder_tree(source));
        // The staging folder has become the destination; nothing else is left beside it.
        EXPECT_EQ(names_in(destination.parent_path()), std::set<std::string>{"Arbeitsordner"});
#ifndef _WIN32
        struct stat info {};
        ASSERT_EQ(::stat(destination.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
#endif
        const std::string log = test::read_file(LOG_FILE());
        EXPECT_EQ(log.find(password), std::string::npos);
    }
    const std::vector<std::string> messages = logged();
    ASSERT_EQ(messages.size(), 14u);
    const std::string archive = path_to_utf8(temp_ / "ablage0" / "Tresor.7z");
    EXPECT_TRUE(std::regex_match(messages[0], std::regex("7-Zip Exit 0: a -t7z .*Tresor_[a-z0-9_]{8}\\.tmp\\.7z")))
        << messages[0];
    const std::string temporary = messages[0].substr(std::string("7-Zip Exit 0: a -t7z ").size());
    EXPECT_EQ(messages[1], "7-Zip Exit 0: l -slt " + temporary);
    // Listed without the password, the new archive must not open: its names are encrypted.
    EXPECT_TRUE(std::regex_match(messages[2], std::regex("7-Zip Exit [1-9][0-9]*: l .*Tresor_[a-z0-9_]{8}\\.tmp\\.7z")))
        << messages[2];
    EXPECT_EQ(messages[2].substr(messages[2].find(": l ") + 4), temporary);
    EXPECT_EQ(messages[3], "7-Zip Exit 0: t " + temporary);
    EXPECT_EQ(messages[4], "Archiv vollständig neu erstellt: " + archive);
    // The extraction is the test: the archive is listed (which needs the password) and
    // decoded once.
    EXPECT_EQ(messages[5], "7-Zip Exit 0: l -slt " + archive);
    EXPECT_EQ(messages[6], "7-Zip Exit 0: x " + archive);
}

TEST_F(ArchiveTest, ArchivesAgreeWithThePasswordGivenOnTheCommandLine) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    for (const std::string password : kPasswords) {
        // Ours opens with "-p{password}" on the command line, and only with it; the
        // file names are encrypted too, so listing with a wrong password fails.
        const fs::path ours = temp_ / "unser.7z";
        create_archive(source, ours, password);
        EXPECT_EQ(run_archiver_by_hand({"t", path_to_utf8(ours), password_switch(password), "-y"}), 0);
        EXPECT_NE(run_archiver_by_hand({"l", path_to_utf8(ours), "-pfalsch", "-y"}), 0);

        // One made by hand with "-p{password}" opens through the engine.
        const fs::path theirs = temp_ / "hand.7z";
        fs::remove(theirs);
        ASSERT_EQ(run_archiver_by_hand({"a", "-t7z", path_to_utf8(theirs), ".", password_switch(password),
                                        "-mhe=on", "-y"},
                                       source),
                  0);
        const fs::path destination = temp_ / "aus_hand";
        fs::remove_all(destination);
        extract_archive(theirs, destination, password);
        EXPECT_EQ(test::folder_tree(destination), test::folder_tree(source));
    }
}

TEST_F(ArchiveTest, WrongPasswordOrDamagedArchiveCreatesNoFolder) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    create_archive(source, archive, kPasswords[0]);
    const std::string bytes = test::read_file(archive);
    const fs::path damaged = temp_ / "ablage" / "kaputt.7z";
    test::write_file(damaged, bytes.substr(0, bytes.size() / 2));
    const std::size_t logged_before = logged().size();

    const fs::path foreign = temp_ / "ablage" / "fremd.7z";
    std::string noise(5000, '\0');
    std::mt19937 random(13);
    for (char& c : noise) c = static_cast<char>(random());
    test::write_file(foreign, noise);
    const struct {
        fs::path archive;
        std::string password;
    } cases[] = {{archive, "falsch"}, {archive, kPasswords[1]}, {damaged, kPasswords[0]},
                 {foreign, kPasswords[0]}, {temp_ / "ablage" / "fehlt.7z", kPasswords[0]}};
    for (const auto& c : cases) {
        const fs::path destination = temp_ / "ziel" / "Arbeitsordner";
        try {
            extract_archive(c.archive, destination, c.password);
            ADD_FAILURE() << path_to_utf8(c.archive);
        } catch (const Error& error) {
            const std::string& message = error.message();
            EXPECT_EQ(message.find("7-Zip-Fehlercode"), std::string::npos) << message;
            // The archiver's error lines lead, its whole transcript follows a blank line:
            // the banner only there.
            const std::size_t blank = message.find("\n\n");
            ASSERT_NE(blank, std::string::npos) << message;
            const std::string lead = message.substr(0, blank);
            EXPECT_EQ(lead.rfind("ERROR", 0), 0u) << message;
            EXPECT_EQ(lead.find("Igor Pavlov"), std::string::npos) << message;
            EXPECT_EQ(lead.find("Scanning"), std::string::npos) << message;
            EXPECT_NE(message.find("Igor Pavlov", blank), std::string::npos) << message;
        }
        EXPECT_FALSE(fs::exists(temp_ / "ziel"));
        EXPECT_THROW(validate_7z_archive(c.archive, c.password), Error);
    }
    // The archiver ends every one of these failures with code 2, the extraction's at its
    // listing, before anything is extracted.
    const std::vector<std::string> messages = logged();
    ASSERT_EQ(messages.size(), logged_before + 2 * std::size(cases));
    for (std::size_t i = logged_before; i < messages.size(); i += 2) {
        EXPECT_EQ(messages[i].rfind("7-Zip Exit 2: l -slt ", 0), 0u) << messages[i];
        EXPECT_EQ(messages[i + 1].rfind("7-Zip Exit 2: t ", 0), 0u) << messages[i + 1];
    }
    // The archiver's own text reaches the user.
    try {
        validate_7z_archive(archive, "falsch");
    } catch (const Error& error) {
        EXPECT_NE(error.message().find("Wrong password"), std::string::npos) << error.message();
    }
}

#ifndef _WIN32
// An archive made elsewhere with a link in it extracts as before: the check that every
// listed entry arrived takes the link as there.
TEST_F(ArchiveTest, AnArchiveWithALinkMadeElsewhereExtracts) {
    const fs::path source = temp_ / "fremd";
    test::write_file(source / "Brief.txt", "Hallo");
    fs::create_symlink("Brief.txt", source / "Verweis");
    const fs::path archive = temp_ / "fremd.7z";
    ASSERT_EQ(run_archiver_by_hand({"a", "-t7z", path_to_utf8(archive), ".", password_switch(kPasswords[0]),
                                    "-mhe=on", "-snl", "-y"},
                                   source),
              0);
    const fs::path destination = temp_ / "ziel";
    extract_archive(archive, destination, kPasswords[0]);
    EXPECT_TRUE(fs::is_symlink(destination / "Verweis"));
    EXPECT_EQ(test::read_file(destination / "Brief.txt"), "Hallo");
}
#endif

TEST_F(ArchiveTest, EmptyFolderGivesASmallArchiveThatExtractsIntoAnEmptyFolder) {
    const fs::path source = temp_ / "leer";
    fs::create_directories(source);
    const fs::path archive = temp_ / "tresor.7z";
    create_archive(source, archive, kPasswords[0]);
    EXPECT_EQ(fs::file_size(archive), 32u);  // no entries: nothing to encrypt

    // An existing empty destination is taken over.
    const fs::path destination = temp_ / "ziel";
    fs::create_directory(destination);
    test::write_file(temp_ / "ziel_daneben.txt", "bleibt");
    extract_archive(archive, destination, kPasswords[0]);
    EXPECT_TRUE(fs::is_directory(destination));
    EXPECT_FALSE(has_entries(destination));
    EXPECT_EQ(names_in(temp_.path()),
              (std::set<std::string>{"appdata", "leer", "tresor.7z", "ziel", "ziel_daneben.txt"}));
}

TEST_F(ArchiveTest, MissingSourceFolderFailsBeforeAnythingIsMade) {
    try {
        create_archive(temp_ / "fehlt", temp_ / "ablage" / "tresor.7z", "pw");
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "Der Arbeitsordner existiert nicht.");
    }
    EXPECT_FALSE(fs::exists(temp_ / "ablage"));
    EXPECT_TRUE(logged().empty());
}

// The archiver runs inside the source folder, but a relative archive path is taken
// from the program's own working directory, for the temporary and the final archive.
TEST_F(ArchiveTest, RelativeArchivePathIsTakenFromTheProgramsWorkingDirectory) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    const Tree before = test::folder_tree(source);
    fs::create_directories(temp_ / "start");
    {
        CurrentDirectory here(temp_ / "start");
        create_archive(source, "ablage/tresor.zip", kPasswords[0]);
    }
    EXPECT_EQ(names_in(temp_ / "start" / "ablage"), std::set<std::string>{"tresor.7z"});
    EXPECT_EQ(test::folder_tree(source), before);
    EXPECT_NE(logged()[0].find(path_to_utf8(temp_ / "start" / "ablage" / "tresor_")), std::string::npos)
        << logged()[0];
}

#ifndef _WIN32
// "?" and "*" are the archiver's patterns; in the archive's name, the working folder's or
// the folders they lie in they are plain characters. A decoy archive that the pattern
// would match, made with the same password, lies beside and must never be read.
TEST_F(ArchiveTest, PatternCharactersInPathsAreTakenLiterally) {
    const struct {
        const char* archive;
        const char* decoy;
    } cases[] = {{"Tresor?.7z", "TresorX.7z"}, {"Tresor*.7z", "Tresor-alt.7z"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const fs::path folder = temp_ / "Ablage*?";
        fs::remove_all(folder);
        const fs::path decoy_source = temp_ / "fremd";
        fs::remove_all(decoy_source);
        test::write_file(decoy_source / "Brief.txt", "fremder Brief");
        test::write_file(decoy_source / "fremd.txt", "fremd");
        fs::create_directories(folder);
        ASSERT_EQ(run_archiver_by_hand({"a", "-t7z", path_to_utf8(folder / c.decoy), ".",
                                        password_switch(kPasswords[0]), "-mhe=on", "-y"},
                                       decoy_source),
                  0);
        const std::string decoy_bytes = test::read_file(folder / c.decoy);

        const fs::path source = temp_ / "Arbeit*ordner?";
        fs::remove_all(source);
        make_documents(source);
        const fs::path archive = folder / c.archive;
        create_archive(source, archive, kPasswords[0]);
        test::write_file(source / "Brief.txt", "zweite Fassung");  // the next lock updates
        create_archive(source, archive, kPasswords[0]);
        EXPECT_EQ(names_in(folder), (std::set<std::string>{c.archive, c.decoy}));

        // Extracted beside a folder whose name holds both characters too.
        const fs::path destination = temp_ / "Ziel*?" / "Arbeitsordner";
        fs::remove_all(destination.parent_path());
        extract_archive(archive, destination, kPasswords[0]);
        EXPECT_EQ(test::folder_tree(destination), test::folder_tree(source));
        EXPECT_EQ(names_in(destination.parent_path()), std::set<std::string>{"Arbeitsordner"});
        EXPECT_EQ(test::read_file(folder / c.decoy), decoy_bytes);
    }
}

#endif

// ---------------------------------------------------------------- updates

// A lock with an archive in place updates it: changed, new and vanished files as in the
// folder, every other file kept; and a file that 7-Zip takes for unchanged because size
// and time are as before is caught by the comparison, so the archive is right all the same.
TEST_F(ArchiveTest, UpdateKeepsTheRestAndCatchesAFileWithTheSameSizeAndTime) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    test::write_file(source / "Konto.txt", "Kontostand 1000");
    test::write_file(source / "weg.txt", "verschwindet");
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    const std::string password = kPasswords[0];
    create_archive(source, archive, password);
    EXPECT_EQ(logged_with(logged(), "Archiv vollständig neu erstellt"), 1u);
    const fs::path scratch = temp_ / "pruefung";
    EXPECT_EQ(extracted(archive, scratch, password), test::folder_tree(source));
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(archive.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // the user's alone
#endif

    // A small change, a new file, a vanished one.
    test::write_file(source / "Brief.txt", "Sehr geehrte Frau Muster,\r\n");
    test::write_file(source / "Unterordner" / "neu.txt", "neu");
    fs::remove(source / "weg.txt");
    create_archive(source, archive, password);
    std::vector<std::string> messages = logged();
    EXPECT_EQ(logged_with(messages, "Archiv aus dem bisherigen aktualisiert"), 1u);
    EXPECT_EQ(logged_with(messages, "Archiv vollständig neu erstellt"), 1u);
    EXPECT_EQ(logged_with(messages, "7-Zip Exit 0: u "), 1u);
    auto content = extracted(archive, scratch, password);
    EXPECT_EQ(content, test::folder_tree(source));
    EXPECT_FALSE(content.contains("weg.txt"));

    // Same size, the old time set back: 7-Zip copies the old file from the old archive.
    const auto time = fs::last_write_time(source / "Konto.txt");
    test::write_file(source / "Konto.txt", "Kontostand 9000");
    fs::last_write_time(source / "Konto.txt", time);
    create_archive(source, archive, password);
#ifndef _WIN32
    // Here the archiver takes the file for unchanged; the comparison finds it out. (The
    // Windows archiver, under Wine, packs the rewritten file itself, so only the result
    // below holds there.)
    messages = logged();
    EXPECT_EQ(logged_with(messages, "Aktualisiertes Archiv weicht vom Arbeitsordner ab, es wird vollständig neu "
                                    "erstellt: Konto.txt"),
              1u);
    EXPECT_EQ(logged_with(messages, "Archiv vollständig neu erstellt"), 2u);
    // The update that the comparison found out is not logged as done.
    EXPECT_EQ(logged_with(messages, "Archiv aus dem bisherigen aktualisiert"), 1u);
#endif
    content = extracted(archive, scratch, password);
    EXPECT_EQ(content["Konto.txt"], "Kontostand 9000");
    EXPECT_EQ(content, test::folder_tree(source));
}

// Whether `bytes` holds `part`.
bool holds(const std::string& bytes, const std::string& part) { return bytes.find(part) != std::string::npos; }

// What the archiver by hand lists of an archive: "Encrypted" of every entry with data.
std::vector<std::string> encrypted_flags(const fs::path& archive, const std::string& password) {
    const std::string listing =
        run_process(seven_zip_path(), {"l", "-slt", path_to_utf8(archive), password_switch(password), "-y"},
                    std::nullopt, "")
            .standard_output;
    std::vector<std::string> flags;
    std::istringstream in(listing.substr(listing.find("----------")));
    std::string size;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Size = ", 0) == 0) size = line.substr(7);
        if (line.rfind("Encrypted = ", 0) == 0 && size != "0") flags.push_back(line.substr(12));
    }
    return flags;
}

// An archive at the archive path whose data is plain (stored, so the documents stand in
// it as they are) is never updated: the update would copy that data unencrypted. One
// with encrypted data but plain file names is updated, and its names get encrypted.
// The caller's last look comes once the new archive is proven and before it takes the
// old one's place: the old archive is still there then, and what the look throws keeps it.
TEST_F(ArchiveTest, TheLastLookBeforeTheReplaceSeesTheOldArchiveAndCanStopIt) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    const std::string password = kPasswords[0];
    create_archive(source, archive, password);
    const std::string old_bytes = test::read_file(archive);

    test::write_file(source / "Brief.txt", "neu");
    int looks = 0;
    EXPECT_THROW(create_archive(source, archive, password, {},
                                [&] {
                                    ++looks;
                                    EXPECT_EQ(test::read_file(archive), old_bytes);
                                    throw Error("Ein anderes Archiv liegt dort");
                                }),
                 Error);
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(test::read_file(archive), old_bytes);
    EXPECT_EQ(names_in(archive.parent_path()), std::set<std::string>{"tresor.7z"});

    create_archive(source, archive, password, {}, [&] { ++looks; });
    EXPECT_EQ(looks, 2);
    EXPECT_NE(test::read_file(archive), old_bytes);
}

// The empty marker the start puts at the folder's top for the desktop search is the
// program's own: no archive holds it, in a full pack or an update, and the comparison
// does not miss it; a marker in a subfolder, or one with content, is the user's and is kept.
TEST_F(ArchiveTest, TheIndexersMarkerAtTheTopStaysOutOfTheArchive) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    test::write_file(source / ".trackerignore", "");
    test::write_file(source / "Unterordner" / ".trackerignore", "");
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    const std::string password = kPasswords[0];
    auto without_top_marker = [&] {
        std::map<std::string, std::string> tree = test::folder_tree(source);
        tree.erase(".trackerignore");
        return tree;
    };
    create_archive(source, archive, password);
    EXPECT_EQ(extracted(archive, temp_ / "voll", password), without_top_marker());

    test::write_file(source / "Brief.txt", "geändert");
    create_archive(source, archive, password);
    EXPECT_EQ(logged_with(logged(), "Archiv aus dem bisherigen aktualisiert"), 1u);
    EXPECT_EQ(extracted(archive, temp_ / "aktualisiert", password), without_top_marker());

    // With content it is no marker of ours.
    test::write_file(source / ".trackerignore", "eigene Notiz");
    create_archive(source, archive, password);
    EXPECT_EQ(extracted(archive, temp_ / "eigen", password), test::folder_tree(source));
}

TEST_F(ArchiveTest, OldArchiveWithPlainDataIsPackedAnewAndEverythingEndsEncrypted) {
    const struct {
        const char* kind;
        std::vector<std::string> switches;  // beside "-mx=0"
        bool updated;
    } cases[] = {
        {"unverschlüsselt", {}, false},
        {"nur Daten verschlüsselt", {password_switch(kPasswords[0])}, true},
    };
    const std::string password = kPasswords[0];
    const std::string documents[] = {"Kontostand 1000 Euro, Sparbuch", "Steuernummer 12/345/67890", "Tagebuch"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const fs::path source = temp_ / "Arbeitsordner";
        fs::remove_all(source);
        test::write_file(source / "Konto.txt", documents[0]);
        test::write_file(source / "Unterordner" / "Steuer.txt", documents[1]);
        test::write_file(source / "Tagebuch.txt", documents[2]);
        const fs::path archive = temp_ / "tresor.7z";
        fs::remove(archive);
        std::vector<std::string> by_hand = {"a", "-t7z", path_to_utf8(archive), ".", "-mx=0", "-y"};
        by_hand.insert(by_hand.end(), c.switches.begin(), c.switches.end());
        ASSERT_EQ(run_archiver_by_hand(by_hand, source), 0);
        const std::string old_bytes = test::read_file(archive);
        ASSERT_EQ(holds(old_bytes, documents[0]), c.switches.empty());

        test::write_file(source / "Tagebuch.txt", "Tagebuch, neuer Eintrag");
        const std::size_t logged_before = logged().size();
        create_archive(source, archive, password);

        std::vector<std::string> messages = logged();
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(logged_before));
        EXPECT_EQ(logged_with(messages, "Archiv aus dem bisherigen aktualisiert"), c.updated ? 1u : 0u);
        EXPECT_EQ(logged_with(messages, "Archiv vollständig neu erstellt"), c.updated ? 0u : 1u);
        EXPECT_EQ(logged_with(messages, "Bisheriges Archiv enthält unverschlüsselte Daten, es wird vollständig neu "
                                        "erstellt: "),
                  c.updated ? 0u : 1u);
        EXPECT_EQ(encrypted_flags(archive, password), std::vector<std::string>(3, "+"));
        EXPECT_NE(run_archiver_by_hand({"l", path_to_utf8(archive), "-y"}), 0);  // names encrypted too
        const std::string new_bytes = test::read_file(archive);
        for (const std::string& document : documents) EXPECT_FALSE(holds(new_bytes, document)) << document;
        EXPECT_EQ(extracted(archive, temp_ / "pruefung", password), test::folder_tree(source));
    }
}

// A new archive that keeps data or names unencrypted (no real archiver does that with
// these switches; the fake lists it so) is never put in place: an updated one is packed
// anew, one packed anew refused.
TEST_F(FakeArchiveTest, NewArchiveThatIsNotEncryptedIsRefused) {
    const fs::path source = temp_ / "Arbeitsordner";
    test::write_file(source / "Brief.txt", "abc");
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    // Size and CRC of "abc".
    const std::string entry = "----------\\nPath = Brief.txt\\nSize = 3\\nCRC = 352441C2\\n";
    const struct {
        std::string listing;
        const char* named;
    } cases[] = {
        {entry + "Encrypted = -\\n", "Brief.txt"},
        // Encrypted data, but it lists without a password: the names are plain.
        {entry + "Encrypted = +\\n", "Dateiliste"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        test::write_file(archive, "altes Archiv");
        fake_.script("a archive 100\nl out " + c.listing + "\n");
        try {
            create_archive(source, archive, "pw");
            ADD_FAILURE();
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), std::string("Das erzeugte Archiv ist nicht vollständig verschlüsselt: ") + c.named);
        }
        EXPECT_EQ(test::read_file(archive), "altes Archiv");
        EXPECT_EQ(names_in(archive.parent_path()), std::set<std::string>{"tresor.7z"});
    }
    // An update whose result keeps plain data (the old archive lists encrypted): the
    // whole folder is packed anew, and that is put in place.
    test::write_file(archive, "altes Archiv");
    test::write_file(fake_.path().parent_path() / "fake_7z.listing",
                     "Path = Brief.txt\nSize = 3\nCRC = 352441C2\nEncrypted = +\n");
    fake_.script("u archive 90 plain\na archive 100\n");
    create_archive(source, archive, "pw");
    EXPECT_EQ(test::read_file(archive), std::string(100, 'z'));
    const std::vector<std::string> messages = logged();
    EXPECT_EQ(logged_with(messages, "Aktualisiertes Archiv ist nicht vollständig verschlüsselt, es wird vollständig "
                                    "neu erstellt: Brief.txt"),
              1u);
    EXPECT_EQ(messages.back(), "Archiv vollständig neu erstellt: " + path_to_utf8(archive));
    EXPECT_EQ(logged_with(messages, "aktualisiert:"), 0u);
}

// A foreign file or a bit-rotten archive at the archive path: the lock packs the folder
// whole, and the log names the archiver's error, not its banner.
TEST_F(ArchiveTest, AnOldArchiveThatCannotBeUpdatedIsNamedInTheLog) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    const fs::path archive = temp_ / "tresor.7z";
    const std::string password = kPasswords[0];
    create_archive(source, archive, password);
    const std::string good = test::read_file(archive);
    std::string rotten = good;
    rotten[rotten.size() / 3] = static_cast<char>(rotten[rotten.size() / 3] ^ 0x55);  // inside "tief.bin"
    std::string foreign(5000, '\0');
    std::mt19937 random(23);
    for (char& c : foreign) c = static_cast<char>(random());
    for (const std::string& old : {rotten, foreign}) {
        SCOPED_TRACE(old.size() == foreign.size() ? "foreign" : "rotten");
        test::write_file(archive, old);
        test::write_file(source / "Brief.txt", "Sehr geehrte Frau Muster " + std::to_string(old.size()));
        const std::size_t logged_before = logged().size();
        create_archive(source, archive, password);
        std::vector<std::string> messages = logged();
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(logged_before));
        const std::string prefix = "Aktualisieren des Archivs fehlgeschlagen, es wird vollständig neu erstellt: ";
        const auto failed = std::find_if(messages.begin(), messages.end(),
                                         [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
        ASSERT_NE(failed, messages.end());
        const std::string cause = failed->substr(prefix.size());
        EXPECT_EQ(cause.rfind("ERROR", 0), 0u) << cause;
        EXPECT_EQ(cause.find("Igor Pavlov"), std::string::npos) << cause;
        EXPECT_EQ(cause.find(password), std::string::npos) << cause;
        EXPECT_EQ(messages.back(), "Archiv vollständig neu erstellt: " + path_to_utf8(archive));
        EXPECT_EQ(extracted(archive, temp_ / "pruefung", password), test::folder_tree(source));
    }
}

// The methods of an archive's blocks, as its listing names them ("LZMA2:26 7zAES:19").
std::set<std::string> block_methods(const fs::path& archive, const std::string& password) {
    const ProcessResult listed =
        run_process(seven_zip_path(), {"l", "-slt", path_to_utf8(archive), password_switch(password), "-y"});
    std::set<std::string> methods;
    std::istringstream in(listed.standard_output);
    bool in_entries = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows' line ends
        in_entries = in_entries || line.rfind("----------", 0) == 0;
        // Folders and empty files have no block and name no method.
        if (in_entries && line.rfind("Method = ", 0) == 0 && line.size() > 9) methods.insert(line.substr(9));
    }
    return methods;
}

// Archives of the old kinds (one solid block, made without "-ms"; 4 MB blocks in one
// LZMA2 chunk each; 4 MB blocks in 1 MB chunks) open and update; a whole pack codes its
// blocks in 512 KB chunks (the dictionary shown is the chunk's), still encrypted; one made with another password is
// made anew with the new one; an update and a full run that both fail leave the old
// archive byte for byte.
TEST_F(ArchiveTest, OldArchivesUpdateAndFailedRunsLeaveTheOldArchiveAsItWas) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    test::write_file(source / "gross.bin", random_words(6 << 20, 5));
    const fs::path archive = temp_ / "tresor.7z";
    const std::string password = kPasswords[1];
    const fs::path scratch = temp_ / "pruefung";
    const std::vector<std::string> old_kinds[] = {{}, {"-ms=4m"}, {"-ms=4m", "-m0=lzma2:c=1m"}};
    for (const auto& kind : old_kinds) {
        fs::remove(archive);
        test::write_file(source / "Brief.txt", "vorher");
        std::vector<std::string> arguments = {"a", "-t7z", path_to_utf8(archive), ".", password_switch(password),
                                              "-mhe=on", "-mx=7", "-y"};
        arguments.insert(arguments.end(), kind.begin(), kind.end());
        ASSERT_EQ(run_archiver_by_hand(arguments, source), 0);
        ASSERT_EQ(block_methods(archive, password).count("LZMA2:19 7zAES:19"), 0u);
        EXPECT_EQ(extracted(archive, scratch, password), test::folder_tree(source));
        test::write_file(source / "Brief.txt", "geändert");
        create_archive(source, archive, password);
        EXPECT_EQ(extracted(archive, scratch, password), test::folder_tree(source));
    }
    EXPECT_EQ(logged_with(logged(), "Archiv aus dem bisherigen aktualisiert"), 3u);

    // A new password: the old archive does not open with it, so the update fails and
    // the whole folder is packed with the new one.
    create_archive(source, archive, kPasswords[0]);
    const auto messages = logged();
    EXPECT_EQ(logged_with(messages, "Aktualisieren des Archivs fehlgeschlagen, es wird vollständig neu erstellt"),
              1u);
    EXPECT_EQ(block_methods(archive, kPasswords[0]), std::set<std::string>{"LZMA2:19 7zAES:19"});
    EXPECT_NE(run_archiver_by_hand({"l", path_to_utf8(archive), "-y"}), 0);
    EXPECT_EQ(logged_with(messages, "Enter password"), 0u);
    EXPECT_EQ(extracted(archive, scratch, kPasswords[0]), test::folder_tree(source));

    // Both ways fail (the archiver gone between the update and the full run is too rare
    // to arrange; the fake stands in): nothing changes.
    const std::string old_bytes = test::read_file(archive);
    seams::set_resource_base(temp_ / "app");
    test::FakeArchiver fake(temp_ / "app");
    fake.script("u archive 50\nu err Fehler beim Aktualisieren\nu exit 2\na archive 40\na exit 2\n");
    try {
        create_archive(source, archive, kPasswords[0]);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "7-Zip-Fehlercode 2");
    }
    seams::set_resource_base(std::nullopt);
    EXPECT_EQ(test::read_file(archive), old_bytes);
    EXPECT_EQ(names_in(temp_.path()), (std::set<std::string>{"app", "appdata", "Arbeitsordner", "pruefung",
                                                             "tresor.7z"}));
}

// A failed update whose cause a full pack cannot cure (a file held open, as the Windows
// archiver reports it; a file it may not read) ends the lock at once with that cause;
// any other failure falls back to packing the whole folder, and the log names why.
TEST_F(FakeArchiveTest, UpdateFailureThatAFullPackCannotCureEndsTheLockAtOnce) {
    const fs::path source = temp_ / "Arbeitsordner";
    test::write_file(source / "Brief.txt", "Inhalt");
    const fs::path archive = temp_ / "tresor.7z";
    const std::string banner = "\\n7-Zip (z) 26.02 (x64) : Copyright (c) 1999-2026 Igor Pavlov\\n 64-bit\\n\\n"
                               "Scanning the drive:\\n1 file\\n\\n";
    const struct {
        std::string update;  // what "u" writes before it ends with code 2
        const char* message;  // nullptr: the full pack follows and succeeds
        const char* cause;    // as logged
    } cases[] = {
        {"u out " + banner + "WARNING: Sharing violation.\\n.\\\\Brief.txt\\n",
         "Die Datei „Brief.txt“ ist in einem anderen Programm geöffnet und kann nicht gelesen werden. Bitte "
         "schließen Sie sie dort und versuchen Sie es erneut.",
         "WARNING: Sharing violation.; .\\Brief.txt"},
        {"u err ERROR: errno=13 : Permission denied\\nBrief.txt\\n",
         "Die Datei „Brief.txt“ kann nicht gelesen werden: es fehlt die Berechtigung. Bitte prüfen Sie die "
         "Zugriffsrechte und versuchen Sie es erneut.",
         "ERROR: errno=13 : Permission denied; Brief.txt"},
        {"u out " + banner + "\nu err ERROR: Data Error in encrypted file. Wrong password? : alt.bin\\n", nullptr,
         "ERROR: Data Error in encrypted file. Wrong password? : alt.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        test::write_file(archive, "altes Archiv");
        fs::remove(fake_.path().parent_path() / "fake_7z.a.args");
        fake_.script(c.update + "\nu exit 2\na record\na archive 100\n");
        const std::size_t logged_before = logged().size();
        try {
            create_archive(source, archive, "pw");
            EXPECT_EQ(c.message, nullptr);
            EXPECT_EQ(test::read_file(archive), std::string(100, 'z'));
        } catch (const Error& error) {
            ASSERT_NE(c.message, nullptr) << error.message();
            EXPECT_EQ(error.message().substr(0, error.message().find("\n\n")), c.message);
            EXPECT_EQ(test::read_file(archive), "altes Archiv");
        }
        // Packed whole only where that can help.
        EXPECT_EQ(fs::exists(fake_.path().parent_path() / "fake_7z.a.args"), c.message == nullptr);
        const std::vector<std::string> messages = logged();
        EXPECT_EQ(logged_with({messages.begin() + static_cast<std::ptrdiff_t>(logged_before), messages.end()},
                              std::string(c.message ? "Aktualisieren des Archivs fehlgeschlagen: "
                                                    : "Aktualisieren des Archivs fehlgeschlagen, es wird "
                                                      "vollständig neu erstellt: ") +
                                  c.cause),
                  1u);
        EXPECT_EQ(names_in(temp_.path()), (std::set<std::string>{"app", "appdata", "Arbeitsordner", "tresor.7z"}));
    }
}

#ifndef _WIN32
// ---------------------------------------------------------------- a full disk

// The archive on a small tmpfs that the update fills: the real archiver fails for want
// of space, and the lock ends there, without packing the whole folder into the same
// full disk. Needs root to mount (skipped otherwise).
TEST_F(ArchiveTest, FullDiskDuringTheUpdateEndsTheLockWithoutAFullPack) {
    const fs::path volume = temp_ / "voll";
    fs::create_directories(volume);
    if (std::system(("mount -t tmpfs -o size=256k tmpfs '" + volume.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    struct Unmount {
        fs::path volume;
        ~Unmount() { EXPECT_EQ(std::system(("umount '" + volume.string() + "'").c_str()), 0); }
    } unmount{volume};

    const fs::path source = temp_ / "Arbeitsordner";
    test::write_file(source / "Brief.txt", "Sehr geehrte Damen und Herren");
    const fs::path archive = volume / "tresor.7z";
    create_archive(source, archive, kPasswords[0]);
    const std::string old_bytes = test::read_file(archive);
    std::string noise(1 << 20, '\0');
    std::mt19937 random(17);
    for (char& c : noise) c = static_cast<char>(random());
    test::write_file(source / "gross.bin", noise);

    try {
        create_archive(source, archive, kPasswords[0]);
        ADD_FAILURE() << "the lock onto a full disk succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.message().rfind("Auf dem Datenträger ist nicht genug Speicherplatz frei. Bitte schaffen Sie "
                                        "Platz und versuchen Sie es erneut.\n\n",
                                        0),
                  0u)
            << error.message();
    }
    const std::vector<std::string> messages = logged();
    EXPECT_EQ(logged_with(messages, ": a -t7z "), 1u);  // the first lock's, no second
    EXPECT_EQ(logged_with(messages, "vollständig neu erstellt: "), 1u);
    EXPECT_EQ(logged_with(messages, "No space left on device"), 1u);
    EXPECT_EQ(test::read_file(archive), old_bytes);
    EXPECT_EQ(names_in(volume), std::set<std::string>{"tresor.7z"});
}

#endif

// ---------------------------------------------------------------- progress

// The real archiver on a folder big enough for several steps: each phase in order,
// rising percentages, and the same failure text as without progress.
TEST_F(ArchiveTest, RealArchiverReportsEachPhaseWithRisingPercentages) {
    const fs::path source = temp_ / "Arbeitsordner";
    test::write_file(source / "gross.bin", random_words(64 << 20, 3));
    test::write_file(source / "klein.txt", "klein");
    std::vector<std::pair<ArchivePhase, int>> reports;
    const ArchiveProgress progress = [&](ArchivePhase phase, int percent) { reports.emplace_back(phase, percent); };
    const fs::path archive = temp_ / "tresor.7z";
    create_archive(source, archive, kPasswords[0], progress);
    const std::size_t created = reports.size();
    extract_archive(archive, temp_ / "ziel", kPasswords[0], progress);
    EXPECT_EQ(test::folder_tree(temp_ / "ziel"), test::folder_tree(source));

    // One run after another: a report opens a new run where the phase changes or the
    // extraction begins. The lock's test and its read of the folder make one run, and
    // the extraction is its own test.
    std::vector<std::pair<ArchivePhase, std::vector<int>>> runs;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto [phase, percent] = reports[i];
        EXPECT_TRUE(percent >= 0 && percent <= 100) << percent;
        if (runs.empty() || i == created || runs.back().first != phase) runs.push_back({phase, {}});
        runs.back().second.push_back(percent);
    }
    std::vector<ArchivePhase> phases;
    for (const auto& run : runs) {
        phases.push_back(run.first);
        EXPECT_TRUE(std::adjacent_find(run.second.begin(), run.second.end(), std::greater_equal<int>()) ==
                    run.second.end());
    }
    EXPECT_EQ(phases, (std::vector<ArchivePhase>{ArchivePhase::creating, ArchivePhase::testing,
                                                 ArchivePhase::extracting}));
    // At least one of them in steps (on many cores the whole pack may take one).
    std::size_t most = 0;
    for (const auto& run : runs) most = std::max(most, run.second.size());
    EXPECT_GE(most, 3u);

    std::string plain, with_progress;
    try {
        validate_7z_archive(archive, "falsch");
    } catch (const Error& error) {
        plain = error.message();
    }
    try {
        validate_7z_archive(archive, "falsch", progress);
    } catch (const Error& error) {
        with_progress = error.message();
    }
    EXPECT_NE(plain.find("Wrong password"), std::string::npos) << plain;
    EXPECT_EQ(with_progress, plain);
}

// ---------------------------------------------------------------- durable files

TEST(AtomicFile, WriteReplacesTheTargetAndLeavesNoTemporary) {
    test::TempDir temp;
    const fs::path target = temp / "config.json";
    const fs::path temporary = temp / "config.tmp";
    test::write_file(target, "alt");
    test::write_file(temporary, "Rest eines Absturzes");
#ifndef _WIN32
    fs::permissions(temporary, fs::perms(0644));
#endif
    write_file_atomically(temporary, target, "{\n  \"neu\": \"ü\"\n}", true);
    EXPECT_EQ(test::read_file(target), "{\n  \"neu\": \"ü\"\n}");
    EXPECT_FALSE(fs::exists(temporary));
#ifndef _WIN32
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
#endif
    // A temporary that cannot be written fails with the system's text and keeps the target.
    EXPECT_THROW(write_file_atomically(temp / "fehlt" / "x.tmp", target, "neu"), Error);
    EXPECT_EQ(test::read_file(target), "{\n  \"neu\": \"ü\"\n}");
}

TEST(AtomicFile, DurableReplaceAndRenameDirectory) {
    test::TempDir temp;
    test::write_file(temp / "fertig.tmp.7z", "neu");
    test::write_file(temp / "tresor.7z", "alt");
    durable_replace(temp / "fertig.tmp.7z", temp / "tresor.7z");
    EXPECT_EQ(test::read_file(temp / "tresor.7z"), "neu");
    EXPECT_EQ(names_in(temp.path()), std::set<std::string>{"tresor.7z"});
    EXPECT_THROW(durable_replace(temp / "fehlt", temp / "tresor.7z"), Error);

    test::write_file(temp / "von" / "datei.txt", "x");
    rename_directory(temp / "von", temp / "nach");
    EXPECT_EQ(test::read_file(temp / "nach" / "datei.txt"), "x");
    // An existing folder, even an empty one, is never replaced.
    fs::create_directory(temp / "leer");
    try {
        rename_directory(temp / "nach", temp / "leer");
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_NE(error.message().find(path_to_utf8(temp / "leer")), std::string::npos) << error.message();
    }
    EXPECT_TRUE(fs::exists(temp / "nach" / "datei.txt"));
}

}  // namespace
}  // namespace kestrova
