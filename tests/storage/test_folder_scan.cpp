// The working folder as a lock scans it: links, special files and paths too long to
// extract again refused before any work, and changes while the archiver ran caught.
#include "archive_test_support.hpp"

namespace kestrova {
namespace {

using namespace archive_test;


#ifndef _WIN32
// ---------------------------------------------------------------- links and special files

// The archiver would follow a link out of the folder (or round in a loop) and wait for
// ever on a pipe: such a folder is refused at once, before anything is made.
TEST_F(ArchiveTest, LinksAndSpecialFilesAreRefusedBeforeAnyWork) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    fs::create_directory_symlink("..", source / "eltern");          // a loop
    fs::create_symlink(temp_ / "fehlt", source / "a" / "tot");       // dangling
    fs::create_symlink(source / "Brief.txt", source / "intern");     // inside, still a link
    ASSERT_EQ(::mkfifo((source / "leer" / "rohr").c_str(), 0600), 0);
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    const auto started = std::chrono::steady_clock::now();
    try {
        create_archive(source, archive, kPasswords[0]);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.message(),
                  "Der Arbeitsordner enthält symbolische Links, Abzweigungen (Junctions) oder "
                  "Sonderdateien, die nicht verschlüsselt werden können:\n\na/tot\neltern\nintern\nleer/rohr\n\nBitte "
                  "entfernen Sie diese und versuchen Sie es erneut.");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(archive.parent_path()));
    // No archiver run; the refusal is in the log.
    EXPECT_EQ(logged(), std::vector<std::string>{
                            "Verschlüsselung abgelehnt, Links oder Sonderdateien im Arbeitsordner: a/tot"});

    // Past five, the rest are counted. Without links the same folder locks and unlocks.
    for (int i = 0; i < 3; ++i) fs::create_symlink("Brief.txt", source / ("z" + std::to_string(i)));
    try {
        create_archive(source, archive, kPasswords[0]);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_NE(error.message().find("\nz0\n… und 2 weitere\n\n"), std::string::npos) << error.message();
    }
    for (const char* link : {"eltern", "a/tot", "intern", "leer/rohr", "z0", "z1", "z2"})
        fs::remove(source / link);
    create_archive(source, archive, kPasswords[0]);
    extract_archive(archive, temp_ / "ziel", kPasswords[0]);
    EXPECT_EQ(test::folder_tree(temp_ / "ziel"), test::folder_tree(source));
}

// ---------------------------------------------------------------- paths near the limit

// A file `length` bytes long as an absolute path, under `root`, in real folders.
fs::path deep_file(const fs::path& root, std::size_t length) {
    // The last folder's name takes what is left: at most 250 bytes, below the name limit.
    fs::path folder = root;
    auto rest = [&] { return length - folder.native().size() - 1 - 1 - 100; };
    while (rest() > 250) folder /= std::string(200, 'd');
    folder /= std::string(rest(), 'e');
    fs::create_directories(folder);
    const fs::path file = folder / std::string(100, 'f');
    test::write_file(file, "tief");
    EXPECT_EQ(file.native().size(), length);
    return file;
}

// The longest path the system takes (the byte count without the final NUL). Extracted,
// a file goes first under the staging folder beside the working folder; a tree that
// fits in the working folder and in the staging folder locks and unlocks again.
TEST_F(ArchiveTest, TreeAtThePathLimitLocksAndUnlocks) {
    const std::size_t longest = static_cast<std::size_t>(::pathconf(temp_.path().c_str(), _PC_PATH_MAX)) - 1;
    const fs::path source = temp_ / "Arbeitsordner";
    deep_file(source, longest);
    const auto before = test::folder_tree(source);
    const fs::path archive = temp_ / "tresor.7z";
    create_archive(source, archive, kPasswords[0]);
    fs::remove_all(source);  // where a lock leaves it: moved into the backup store
    extract_archive(archive, source, kPasswords[0]);
    EXPECT_EQ(test::folder_tree(source), before);
}

// A working folder with a name shorter than the staging folder's: a file that would not
// fit there is named, and nothing is made; one byte shorter fits.
TEST_F(FakeArchiveTest, FileThatWouldNotFitWhenExtractedIsRefusedByName) {
    const std::size_t longest = static_cast<std::size_t>(::pathconf(temp_.path().c_str(), _PC_PATH_MAX)) - 1;
    const std::size_t staging_extra = std::string(".kx-12345678").size() - 1;  // beside "A"
    const fs::path source = temp_ / "A";
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    fake_.script("a archive 100\n");

    const fs::path too_long = deep_file(source, longest - staging_extra + 1);
    try {
        create_archive(source, archive, "pw");
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.message(),
                  "Der Pfad dieser Datei ist zu lang, um nach der Verschlüsselung wieder entpackt "
                  "zu werden:\n\n" +
                      path_to_utf8(too_long) +
                      "\n\nBitte kürzen Sie Ordner- oder Dateinamen und versuchen Sie es erneut.");
    }
    EXPECT_FALSE(fs::exists(archive.parent_path()));
    EXPECT_EQ(logged(), std::vector<std::string>{"Verschlüsselung abgelehnt, Pfad zu lang zum Entpacken: " +
                                                 path_to_utf8(too_long)});

    fs::remove_all(source);
    deep_file(source, longest - staging_extra);
    create_archive(source, archive, "pw");
    EXPECT_EQ(test::read_file(archive), std::string(100, 'z'));
}

#endif

// ---------------------------------------------------------------- files changed during the lock

// The refusal of a lock whose folder changed while it ran, naming the changed entries.
std::string changed_message(const std::string& names) {
    return "Während der Verschlüsselung wurden Dateien geändert:\n\n" + names +
           "\n\nBitte schließen Sie die Programme, die Dateien im Arbeitsordner geöffnet haben, und "
           "versuchen Sie es erneut.";
}

// The fake archiver changes the folder while it "archives" it; the lock must notice
// and keep the old archive.
TEST_F(FakeArchiveTest, FolderChangedWhileTheArchiverRunsKeepsTheOldArchive) {
    const struct {
        const char* script;
        const char* logged;
    } cases[] = {
        {"a change Brief.txt Sehr geehrte Damen\\nNachtrag\n", "Brief.txt"},  // appended
        {"a change Brief.txt ANDERS\n", "Brief.txt"},                        // same size
        {"a change Unterordner/neu.txt x\n", "Unterordner/neu.txt"},          // added
        {"a delete Unterordner/alt.txt\n", "Unterordner/alt.txt"},            // removed
    };
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    test::write_file(archive, "altes Archiv");
    for (const auto& c : cases) {
        const fs::path source = temp_ / "Arbeitsordner";
        fs::remove_all(source);
        test::write_file(source / "Brief.txt", "ORIGIN");
        test::write_file(source / "Unterordner" / "alt.txt", "alt");
        fake_.script(std::string(c.script) + "a archive 100\n");
        try {
            create_archive(source, archive, "pw");
            ADD_FAILURE() << c.script;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), changed_message(path_to_utf8(path_from_utf8(c.logged).make_preferred())));
        }
        EXPECT_EQ(test::read_file(archive), "altes Archiv");
        EXPECT_EQ(names_in(archive.parent_path()), std::set<std::string>{"tresor.7z"});
        EXPECT_EQ(logged().back(), "Während der Verschlüsselung geändert: " +
                                       path_to_utf8(path_from_utf8(c.logged).make_preferred()));
    }
    // Unchanged, the same folder locks.
    fake_.script("a archive 100\n");
    create_archive(temp_ / "Arbeitsordner", archive, "pw");
    EXPECT_EQ(test::read_file(archive), std::string(100, 'z'));
}

// A log that another program keeps writing while the real archiver packs the folder.
TEST_F(ArchiveTest, FileAppendedWhileTheRealArchiverRunsFailsTheLock) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    const fs::path archive = temp_ / "tresor.7z";
    create_archive(source, archive, kPasswords[0]);
    const std::string old_archive = test::read_file(archive);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::ofstream log_file(source / "protokoll.log", std::ios::app | std::ios::binary);
        for (int line = 0; !done; ++line) {
            log_file << "Zeile " << line << '\n' << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::string message;
    try {
        create_archive(source, archive, kPasswords[0]);
    } catch (const Error& error) {
        message = error.message();
    }
    done = true;
    writer.join();
#ifdef _WIN32
    // The Windows archiver opens files without write sharing, so a file that another
    // program holds open for writing fails the archiver itself.
    EXPECT_FALSE(message.empty());
#else
    EXPECT_EQ(message, changed_message("protokoll.log"));
#endif
    EXPECT_EQ(test::read_file(archive), old_archive);
    EXPECT_EQ(names_in(temp_.path()), (std::set<std::string>{"appdata", "Arbeitsordner", "tresor.7z"}));
}

}  // namespace
}  // namespace kestrova
