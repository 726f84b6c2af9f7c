// A lock that keeps the replaced archive as the backup, killed at any moment (SIGKILL, in a
// child process), never costs data: after the next start's clearing the archive opens and
// holds the old or the new content in full, a backup in the store is a whole archive of
// the old content (or the unchanged archive itself), the working folder is whole or gone,
// and gone only once the archive holds it; nothing plain is left beside it. The prune of
// the store (two kept) runs in every round.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kill_support.hpp"
#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "system/path_text.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrova::test {
namespace {

constexpr const char* kPassword = test::kKillPassword;

Tree documents(int version, int files) { return test::document_tree(version, 4, files); }

// The inode of the archive: a new one once the lock has put the new archive in place.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class ArchiveLockKill : public test::KillSeries {
protected:
    // `whole_kills` spread over the whole lock, `tail_kills` over what follows the
    // archive's replacement (keeping the folder out of the way, deleting it, the prune).
    void run(const fs::path& appdata, int whole_kills, int tail_kills, int files) {
        SCOPED_TRACE("seed " + std::to_string(seed_));
        const fs::path archive = temp_ / "ablage" / "tresor.7z";
        const fs::path work = temp_ / "arbeit" / "Arbeitsordner";
        const fs::path store = appdata / "backups";
        const fs::path scratch = temp_ / "pruefung";
        seams::set_appdata(appdata);
        const std::vector<std::string> arguments{path_to_utf8(appdata), "archive-lock",
                                                 path_to_utf8(work), path_to_utf8(archive),
                                                 kPassword, "2"};

        // Warm and timed runs: the first makes the archive, the others replace it.
        Clock::duration whole = Clock::duration::max(), tail = Clock::duration::max();
        for (int warm = 0; warm < 3; ++warm) {
            write_tree(work, documents(0, files));
            const ino_t before = inode_of(archive);
            const Clock::time_point start = Clock::now();
            Child child(arguments);
            while (inode_of(archive) == before && child.running()) {
            }
            const Clock::time_point replaced = Clock::now();
            ASSERT_FALSE(child.wait());
            if (warm == 0) continue;
            whole = std::min(whole, Clock::now() - start);
            tail = std::min(tail, Clock::now() - replaced);
        }
        Tree old_content = documents(0, files);
        std::string old_bytes = test::read_file(archive);
        ASSERT_EQ(archive_content(archive, scratch), old_content);

        std::vector<std::pair<bool, Clock::duration>> plan;
        std::uniform_real_distribution<double> share(0.0, 1.0);
        for (int i = 0; i < whole_kills; ++i)
            plan.emplace_back(false, std::chrono::duration_cast<Clock::duration>(
                                         whole * 1.15 * (i + share(random_)) / whole_kills));
        for (int i = 0; i < tail_kills; ++i)
            plan.emplace_back(true, std::chrono::duration_cast<Clock::duration>(
                                        tail * 1.1 * (i + share(random_)) / tail_kills));
        std::shuffle(plan.begin(), plan.end(), random_);

        int killed = 0, archive_new = 0, folder_gone = 0, cut_backups = 0;
        for (std::size_t round = 0; round < plan.size(); ++round) {
            const auto [after_replace, delay] = plan[round];
            SCOPED_TRACE("round " + std::to_string(round + 1) + ", killed " +
                         std::to_string(delay / 1us) + " µs after " +
                         (after_replace ? "the replacement" : "the start"));
            const Tree content = documents(static_cast<int>(round) + 1, files);
            fs::remove_all(work);
            write_tree(work, content);
            std::set<std::string> backups_before;
            for (const auto& backup : list_backups()) backups_before.insert(path_to_utf8(backup.filename()));
            {
                const ino_t before = inode_of(archive);
                Child child(arguments);
                if (after_replace) {
                    while (inode_of(archive) == before && child.running()) {
                    }
                }
                std::this_thread::sleep_for(delay);
                child.kill();
                killed += child.wait();
            }
            kill_orphans();
            // The next start.
            remove_plain_leftovers();
            finish_interrupted_move();

            const std::string bytes = test::read_file(archive);
            const std::optional<Tree> now =
                bytes == old_bytes ? std::optional<Tree>(old_content) : archive_content(archive, scratch);
            ASSERT_TRUE(now.has_value()) << "the archive does not open";
            ASSERT_TRUE(*now == old_content || *now == content)
                << "the archive holds neither the old nor the new content";
            const bool replaced = *now == content && bytes != old_bytes;

            // At most one new backup: the whole old archive, or the unchanged one itself.
            // Listed ones only: a copy that a kill cut short is hidden, and goes with the next lock.
            std::optional<std::string> added;
            bool old_kept = false;
            for (const auto& listed : list_backups()) {
                const std::string name = path_to_utf8(listed.filename());
                old_kept = old_kept || test::read_file(listed) == old_bytes;
                if (backups_before.count(name)) continue;
                ASSERT_FALSE(added.has_value()) << "two new backups";
                added = name;
            }
            if (added) {
                const fs::path backup = store / path_from_utf8(*added);
                ASSERT_TRUE(is_archive_backup(backup)) << *added << " is no archive backup";
                EXPECT_EQ(test::read_file(backup), old_bytes) << *added << " is not the old archive whole";
            }
            // Kept by this lock, or by an earlier one killed before it replaced the archive.
            if (replaced) {
                EXPECT_TRUE(old_kept) << "the replaced archive was not kept";
            }
            // Whole or gone, and gone only once the archive holds it.
            const Tree left = exists_now(work) ? read_tree(work) : Tree{};
            if (exists_now(work)) {
                EXPECT_TRUE(left == content) << "a partial working folder (" << left.size()
                                             << " of " << content.size() << " entries)";
            } else {
                EXPECT_TRUE(replaced) << "the folder is gone, the archive is the old one";
                ++folder_gone;
            }
            EXPECT_EQ(entries(work.parent_path()),
                      exists_now(work) ? std::set<std::string>{"Arbeitsordner"}
                                       : std::set<std::string>{})
                << "something plain beside the working folder";
            for (const auto& name : entries(appdata))
                EXPECT_TRUE(name == "backups" || name == "kestrova.log" || name.rfind(".kestrova-discard-", 0) == 0)
                    << name << " left in the data folder";
            // Killed before its prune: the next whole lock prunes (checked at the end).
            cut_backups += list_backups().size() > 2;
            if (HasFailure()) return;

            archive_new += replaced;
            if (replaced) {
                old_content = content;
                old_bytes = bytes;
            }
            // Temporary archives of killed runs go with the next lock; here by hand.
            clear_beside_archive(archive);
        }
        // A whole lock after the series: what killed prunes left goes, two stay.
        fs::remove_all(work);
        write_tree(work, documents(0, files));
        {
            Child child(arguments);
            EXPECT_FALSE(child.wait());
        }
        EXPECT_EQ(list_backups().size(), 2u);
        std::set<std::string> left_in_data = entries(appdata);
        EXPECT_EQ(left_in_data, (std::set<std::string>{"backups", "kestrova.log"}));
        for (const auto& name : entries(store))
            EXPECT_TRUE(is_archive_backup(store / path_from_utf8(name))) << name << " left in the store";
        std::cout << "archive-backup lock: " << plan.size() << " rounds, whole lock "
                  << whole / 1ms << " ms, after the replacement "
                  << std::chrono::duration<double, std::milli>(tail).count() << " ms; " << killed
                  << " killed, " << archive_new << " with the new archive, " << folder_gone
                  << " with the folder gone, " << cut_backups << " before the prune; seed "
                  << seed_ << "\n";
        EXPECT_GE(killed, static_cast<int>(plan.size()) / 4);
        EXPECT_GT(archive_new, 0);
        if (whole_kills > 0) {
            EXPECT_LT(archive_new, static_cast<int>(plan.size()));
        }
    }
};

TEST_F(ArchiveLockKill, WithinOneVolume) { run(appdata(), 40, 40, 8); }

// The data folder on another volume than the archive: the replaced archive is copied into
// the store, not linked, and the kills go to that copy as well.
TEST_F(ArchiveLockKill, AcrossVolumes) {
    const auto other = on_other_volume(temp_.path());
    if (!other) GTEST_SKIP() << "no second file system";
    run(other->path() / "appdata", 30, 10, 20);
}

}  // namespace
}  // namespace kestrova::test

#else

TEST(ArchiveLockKill, PosixOnly) { GTEST_SKIP() << "kills with SIGKILL: POSIX only"; }

#endif  // _WIN32
