// The engine's half-made results: the temporary archive (private from its first byte,
// its leftovers cleared) and the extraction's staging folder (cleared after a kill).
#include <cstdlib>

#include "archive_test_support.hpp"

namespace kestrova {
namespace {

using namespace archive_test;

// ---------------------------------------------------------------- leftovers of killed locks

TEST_F(FakeArchiveTest, NextLockRemovesOnlyOurOwnLeftoverTemporaryArchivesAndLogsEach) {
    const fs::path source = temp_ / "Arbeitsordner";
    fs::create_directories(source);
    const fs::path folder = temp_ / "ablage";
    const std::set<std::string> ours = {"tresor_abcdefgh.tmp.7z", "tresor_0_9_z___.tmp.7z"};
    const std::set<std::string> others = {"tresor_abc.tmp.7z", "tresor_ABCDEFG-.tmp.7z", "anders_abcdefgh.tmp.7z",
                                          "tresor_abcdefgh.tmp.7z.txt", "tresor_abcdefghi.tmp.7z",
                                          "xtresor_abcdefgh.tmp.7z"};
    for (const auto& name : ours) test::write_file(folder / name, "halb");
    for (const auto& name : others) test::write_file(folder / name, "fremd");
    fs::create_directories(folder / "tresor_zzzzzzzz.tmp.7z");  // a folder is never ours
    fake_.script("a archive 100\n");

    create_archive(source, folder / "tresor.7z", "pw");

    std::set<std::string> expected = others;
    expected.insert({"tresor.7z", "tresor_zzzzzzzz.tmp.7z"});
    EXPECT_EQ(names_in(folder), expected);
    std::set<std::string> removals;
    for (const auto& line : logged())
        if (line.rfind("Übriggebliebenes", 0) == 0) removals.insert(line);
    std::set<std::string> expected_removals;
    for (const auto& name : ours)
        expected_removals.insert("Übriggebliebenes temporäres Archiv entfernt: " + path_to_utf8(folder / name));
    EXPECT_EQ(removals, expected_removals);
}

#ifndef _WIN32
// A killed extraction leaves its half-filled folder; the next extraction clears it away
// and the destination appears whole.
TEST_F(ArchiveTest, LeftoversOfAKilledExtractionAreRemovedByTheNextOne) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    create_archive(source, archive, kPasswords[0]);
    const fs::path destination = temp_ / "ablage" / "Arbeitsordner";

    // A probe process with the fake as its archiver, stopped in the middle of "x".
    const fs::path probe_dir = temp_ / "probe";
    test::FakeArchiver fake(probe_dir);
    fake.script("x fill teil.txt\nx session\nx hang\n");
    const fs::path probe = probe_dir / "archive_probe";
    fs::copy_file(test::test_program("archive_probe"), probe);
    // A user's own folder that merely looks like a staging folder.
    const fs::path users = archive.parent_path() / ".kx-abcd1234";
    test::write_file(users / "eigenes.txt", "meins");
    // The probe shares this test's data folder, as the next start of the program would.
    std::thread runner([&] {
        run_process(probe, {path_to_utf8(appdata()), "extract", path_to_utf8(archive),
                            path_to_utf8(destination), kPasswords[0]});
    });
    const fs::path session = probe_dir / "tools" / "fake_7z.x.session";
    pid_t fake_pid = 0;
    for (int i = 0; i < 1000 && fake_pid <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(session)) continue;
        std::istringstream report(test::read_file(session));
        report >> fake_pid;
    }
    ASSERT_GT(fake_pid, 0);
    const pid_t probe_pid = parent_of(std::to_string(fake_pid));
    ASSERT_GT(probe_pid, 0);
    ::kill(probe_pid, SIGKILL);
    ::kill(fake_pid, SIGKILL);
    runner.join();

    std::set<std::string> names = names_in(archive.parent_path());
    ASSERT_EQ(names.size(), 3u);  // the archive, the user's folder and the half-filled one
    EXPECT_FALSE(fs::exists(destination));

    extract_archive(archive, destination, kPasswords[0]);
    EXPECT_EQ(names_in(archive.parent_path()),
              (std::set<std::string>{".kx-abcd1234", "Arbeitsordner", "tresor.7z"}));
    EXPECT_EQ(test::read_file(users / "eigenes.txt"), "meins");
    EXPECT_EQ(test::folder_tree(destination), test::folder_tree(source));
    EXPECT_FALSE(fs::exists(appdata() / "extract-staging.txt"));
}

#ifndef _WIN32
// A leftover that cannot be removed now (here a mount inside it, as a file held open is on
// Windows) stays recorded beside the next extraction's folder, and goes once it can.
TEST_F(ArchiveTest, ALeftoverThatCannotBeRemovedStaysRecordedUntilItGoes) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    create_archive(source, archive, kPasswords[0]);
    const fs::path leftover = archive.parent_path() / ".kx-zyxw9876";
    test::write_file(leftover / "teil.txt", "Klartext");
    fs::create_directories(leftover / "innen");
    if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + path_to_utf8(leftover / "innen") + "' 2>/dev/null")
                        .c_str()) != 0)
        GTEST_SKIP() << "needs root";
    const fs::path record = appdata() / "extract-staging.txt";
    test::write_file(record, path_to_utf8(leftover));

    extract_archive(archive, archive.parent_path() / "Arbeitsordner", kPasswords[0]);
    EXPECT_EQ(test::folder_tree(archive.parent_path() / "Arbeitsordner"), test::folder_tree(source));
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(test::read_file(record), path_to_utf8(leftover));

    (void)!std::system(("umount '" + path_to_utf8(leftover / "innen") + "'").c_str());
    extract_archive(archive, temp_ / "anderswo" / "Arbeitsordner", kPasswords[0]);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(record));
}
#endif

// The temporary archive is the user's alone from its first byte, whatever the program's
// umask: a kill while the archiver writes it leaves nothing that others could read.
TEST_F(ArchiveTest, TemporaryArchiveIsPrivateWhileTheArchiverWritesIt) {
    const fs::path source = temp_ / "Arbeitsordner";
    test::write_file(source / "gross.bin", random_bytes(6 << 20, 19));
    const fs::path folder = temp_ / "ablage";
    fs::create_directories(folder);
    const mode_t previous_umask = ::umask(022);

    std::atomic<bool> done{false};
    std::string failure;
    std::thread worker([&] {
        try {
            create_archive(source, folder / "tresor.7z", kPasswords[0]);
        } catch (const Error& error) {
            failure = error.message();
        }
        done = true;
    });
    std::set<unsigned> modes;
    while (!done) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.size() < 7 || name.compare(name.size() - 7, 7, ".tmp.7z") != 0) continue;
            struct stat info {};
            if (::stat(it->path().c_str(), &info) == 0 && info.st_size > 0) modes.insert(info.st_mode & 0777);
        }
    }
    worker.join();
    ::umask(previous_umask);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(modes, std::set<unsigned>{0600}) << "no temporary archive with data was seen";
}

#endif

}  // namespace
}  // namespace kestrova
