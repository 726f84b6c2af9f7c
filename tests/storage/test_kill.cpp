// A lock or an extraction killed at any moment (SIGKILL, in a child process) never costs
// data: the archive still opens and holds the old or the new content in full, every file
// is in the working folder or in the new backup, and an extraction leaves the working
// folder absent or complete. The same for the backup store's own steps: a move across
// volumes killed during its deletion is finished at the next start, a killed restore
// leaves no partial working folder, and a killed prune no half-deleted backup among the
// listed ones.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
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
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace std::chrono_literals;

namespace {

using namespace kestrova::test;

constexpr int kKills = 100;
constexpr const char* kPassword = test::kKillPassword;

// Besides the shared tree, an empty file and a name that only this version has.
Tree documents(int version, int files_per_folder = 8) {
    Tree tree = test::document_tree(version, 6, files_per_folder);
    const std::string v = std::to_string(version);
    tree["leere-datei.txt"] = "";
    tree["nur-in-fassung-" + v + ".txt"] = v;
    return tree;
}

// Delays spread over [0, span): one per stratum, at a random point inside it.
std::vector<std::chrono::microseconds> spread(Clock::duration span, int count,
                                              std::mt19937& random) {
    std::uniform_real_distribution<double> inside(0.0, 1.0);
    const double total = std::chrono::duration<double, std::micro>(span).count();
    std::vector<std::chrono::microseconds> delays;
    for (int i = 0; i < count; ++i)
        delays.emplace_back(static_cast<long long>(total * (i + inside(random)) / count));
    std::shuffle(delays.begin(), delays.end(), random);
    return delays;
}

// The archive that a series of killed locks works on, as the last round left it.
struct ArchiveState {
    Tree content;
    std::string bytes;
};

// What the next start finds after a killed lock.
struct AfterKilledLock {
    ArchiveState archive;
    std::optional<Tree> backup;  // the one backup the lock added, if any
    Tree left;                   // the working folder; empty when it is gone
};

// Reads what a lock of `content`, killed at some moment, left once the next start has
// finished an interrupted move, and checks what every such lock must keep: the archive
// opens and holds the old or the new content in full, at most one backup is new, and no
// file is lost or left in a partial working folder. The caller stops at a fatal failure.
void check_killed_lock(const fs::path& archive, const fs::path& scratch, const fs::path& store,
                       const fs::path& work, const ArchiveState& before,
                       const std::set<std::string>& backups_before, const Tree& content,
                       AfterKilledLock& after) {
    kill_orphans();
    // The next start finishes a move that the kill interrupted.
    finish_interrupted_move();

    // The same bytes as the archive already read hold the same content.
    after.archive.bytes = test::read_file(archive);
    const std::optional<Tree> in_archive = after.archive.bytes == before.bytes
                                               ? std::optional<Tree>(before.content)
                                               : archive_content(archive, scratch);
    ASSERT_TRUE(in_archive.has_value()) << "the archive does not open";
    ASSERT_TRUE(*in_archive == before.content || *in_archive == content)
        << "the archive holds neither the old nor the new content";
    after.archive.content = *in_archive;

    after.backup.reset();
    for (const auto& name : entries(store)) {
        if (backups_before.count(name)) continue;
        ASSERT_FALSE(after.backup.has_value()) << "two new backups";
        after.backup = read_tree(store / path_from_utf8(name));
    }
    after.left = exists_now(work) ? read_tree(work) : Tree{};
    for (const auto& [relative, data] : content) {
        const bool here = after.left.count(relative) && after.left.at(relative) == data;
        const bool saved =
            after.backup && after.backup->count(relative) && after.backup->at(relative) == data;
        EXPECT_TRUE(here || saved) << relative << " is lost";
    }
    // The next start would use a folder with entries as it is, and the next lock would
    // archive it over the whole archive.
    EXPECT_TRUE(after.left.empty() || after.left == content)
        << "the next start finds a partial working folder";
}

class KillTest : public test::KillSeries {
protected:
    // The length of a whole run of the child, which the first run also warms the caches
    // for. `before` prepares each run, `after` checks and clears what it made.
    Clock::duration timed_whole_run(const std::vector<std::string>& arguments,
                                    const std::function<void()>& before,
                                    const std::function<void()>& after) {
        // The shortest of three runs: one slowed by a moment of load elsewhere would spread
        // the kills past the end of the real runs, and too few of them would land.
        Clock::duration whole = Clock::duration::max();
        for (int warm = 0; warm < 3; ++warm) {
            before();
            const Clock::time_point start = Clock::now();
            {
                Child first(arguments);
                EXPECT_FALSE(first.wait());
            }
            whole = std::min(whole, Clock::now() - start);
            after();
        }
        return whole;
    }

    // Where a series of locks on one archive works, and the child's command line; this
    // process plays the next start on the child's data folder.
    struct LockSeries {
        fs::path archive, work, store, scratch;
        std::vector<std::string> arguments;
    };
    LockSeries lock_series() {
        LockSeries series{temp_ / "ablage" / "tresor.7z", temp_ / "arbeit" / "Arbeitsordner",
                          appdata() / "backups", temp_ / "pruefung", {}};
        series.arguments = {path_to_utf8(appdata()), "lock", path_to_utf8(series.work),
                            path_to_utf8(series.archive), kPassword, "3"};
        seams::set_appdata(appdata());
        return series;
    }

    // Checks what a killed lock of `content` left (check_killed_lock); the archive it left
    // is the next round's `old`, and nothing stays beside it. True when that archive holds
    // `content`.
    bool after_killed_round(const LockSeries& series, const Tree& content,
                            const std::set<std::string>& backups_before, ArchiveState& old) {
        AfterKilledLock after;
        check_killed_lock(series.archive, series.scratch, series.store, series.work, old, backups_before, content,
                          after);
        if (HasFailure()) return false;
        old = after.archive;
        clear_beside_archive(series.archive);
        return after.archive.content == content;
    }

    // An extraction of `content` from an archive made of it, timed as a whole, then killed
    // `rounds` times at moments spread over it. `before_kills` looks at the whole runs,
    // `at_kill` runs right before each kill, `after_kill` looks at each killed run (given
    // the delay); the working folder must then be absent or complete.
    struct ExtractionKills {
        fs::path archive;
        Clock::duration whole{};
        int killed = 0;
        int complete = 0;
    };
    void kill_extractions(const Tree& content, int rounds, ExtractionKills& counts,
                          const std::function<void()>& before_kills = {},
                          const std::function<void(Clock::duration)>& after_kill = {},
                          const std::function<void()>& at_kill = {}) {
        counts.archive = temp_ / "ablage" / "tresor.7z";
        const fs::path work = temp_ / "arbeit" / "Arbeitsordner";
        write_tree(temp_ / "quelle", content);
        create_archive(temp_ / "quelle", counts.archive, kPassword);
        const std::vector<std::string> arguments = {path_to_utf8(appdata()), "extract",
                                                    path_to_utf8(counts.archive), path_to_utf8(work), kPassword};

        counts.whole = timed_whole_run(arguments, [] {}, [&] {
            EXPECT_EQ(read_tree(work), content);
            fs::remove_all(work);
        });
        ASSERT_FALSE(HasFailure());
        if (before_kills) before_kills();
        ASSERT_FALSE(HasFatalFailure());

        for (const auto delay : spread(counts.whole * 115 / 100, rounds, random_)) {
            {
                Child child(arguments);
                std::this_thread::sleep_for(delay);
                if (at_kill) at_kill();
                child.kill();
                counts.killed += child.wait();
            }
            if (after_kill) after_kill(delay);
            kill_orphans();
            if (fs::exists(work)) {
                ASSERT_EQ(read_tree(work), content) << "killed " << delay.count() << " µs after the start";
                ++counts.complete;
                fs::remove_all(work);
            }
        }
    }
};

class LockKill : public KillTest {
protected:
    // Locks with kills spread over the whole lock and over the move alone (timed from
    // the child's "archived"), which is short next to the archiver's work.
    void run(const fs::path& appdata, const fs::path& work, int whole_kills, int move_kills,
             int files_per_folder = 8) {
        const int rounds = whole_kills + move_kills;
        SCOPED_TRACE("seed " + std::to_string(seed_));
        const fs::path archive = temp_ / "ablage" / "tresor.7z";
        const fs::path store = appdata / "backups";
        const fs::path scratch = temp_ / "pruefung";
        // This process plays the next start of the program on the child's data folder.
        seams::set_appdata(appdata);
        auto arguments = [&] {
            return std::vector<std::string>{path_to_utf8(appdata), "lock",    path_to_utf8(work),
                                            path_to_utf8(archive), kPassword, "3"};
        };

        // Three whole locks, which all leave the same old archive; the first warms the
        // caches. The shortest times count: one slowed by a moment of load elsewhere would
        // spread the kills past the end of the real locks, and too few of them would land.
        Clock::duration whole = Clock::duration::max(), move = Clock::duration::max();
        for (int warm = 0; warm < 3; ++warm) {
            write_tree(work, documents(0, files_per_folder));
            const Clock::time_point start = Clock::now();
            Child first(arguments());
            ASSERT_TRUE(first.wait_for_line("archived"));
            const Clock::time_point archived = Clock::now();
            ASSERT_FALSE(first.wait());
            whole = std::min(whole, Clock::now() - start);
            move = std::min(move, Clock::now() - archived);
        }
        ArchiveState old{documents(0, files_per_folder), {}};
        ASSERT_EQ(archive_content(archive, scratch), old.content);
        old.bytes = test::read_file(archive);

        // Each delay with the phase it is timed from: the start (false) or "archived" (true).
        std::vector<std::pair<bool, std::chrono::microseconds>> plan;
        for (auto delay : spread(whole * 115 / 100, whole_kills, random_))
            plan.emplace_back(false, delay);
        for (auto delay : spread(move, move_kills, random_)) plan.emplace_back(true, delay);
        std::shuffle(plan.begin(), plan.end(), random_);
        int killed = 0, archive_new = 0, folder_moved = 0;
        for (int round = 1; round <= rounds; ++round) {
            const auto [after_archived, delay] = plan[static_cast<std::size_t>(round - 1)];
            SCOPED_TRACE("round " + std::to_string(round) + ", killed " +
                         std::to_string(delay.count()) + " µs after " +
                         (after_archived ? "\"archived\"" : "the start"));
            const Tree content = documents(round, files_per_folder);
            write_tree(work, content);
            const std::set<std::string> backups_before = entries(store);

            {
                Child child(arguments());
                if (after_archived) {
                    ASSERT_TRUE(child.wait_for_line("archived"));
                }
                std::this_thread::sleep_for(delay);
                child.kill();
                killed += child.wait();
            }
            AfterKilledLock after;
            check_killed_lock(archive, scratch, store, work, old, backups_before, content, after);
            if (HasFatalFailure()) return;
            if (after.archive.content == old.content) {
                // The archive is replaced before anything moves.
                EXPECT_EQ(after.left, content);
                EXPECT_FALSE(after.backup.has_value());
            }
            if (after.backup) {
                EXPECT_EQ(*after.backup, content) << "a backup in the store is not whole";
            }
            for (const auto& [relative, data] : after.left)
                EXPECT_TRUE(content.count(relative) && content.at(relative) == data)
                    << relative << " is foreign in the working folder";

            archive_new += after.archive.content == content;
            folder_moved += after.backup.has_value();
            if (HasFailure()) return;
            old = after.archive;
            fs::remove_all(work);
            clear_beside_archive(archive);
        }
        std::cout << "lock: " << rounds << " rounds, whole lock " << whole / 1ms << " ms, move "
                  << std::chrono::duration<double, std::milli>(move).count() << " ms; " << killed
                  << " killed, " << archive_new << " with the new archive, " << folder_moved
                  << " moved; seed " << seed_ << "\n";
        // The kills must have hit, and on both sides of the archive's replacement.
        EXPECT_GE(killed, rounds / 4);
        if (whole_kills > 0) {
            EXPECT_LT(archive_new, rounds);
        }
        if (move_kills > 0) {
            EXPECT_GT(archive_new, 0);
        }
    }
};

TEST_F(LockKill, WithinOneVolume) {
    run(appdata(), temp_ / "arbeit" / "Arbeitsordner", kKills / 2, kKills / 2);
}

// The archiver's part is the same as within one volume; here the kills go to the copy,
// its rename into the store and the deletion of the source. More files make the copy
// long enough to be hit often.
TEST_F(LockKill, AcrossVolumes) {
    const auto other = on_other_volume(temp_.path());
    if (!other) GTEST_SKIP() << "no second file system for a cross-volume move";
    run(other->path() / "appdata", temp_ / "arbeit" / "Arbeitsordner", 0, kKills / 2, 20);
}

TEST_F(KillTest, ExtractionLeavesTheWorkingFolderAbsentOrComplete) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    ExtractionKills counts;
    ASSERT_NO_FATAL_FAILURE(kill_extractions(documents(7), kKills, counts));
    std::cout << "extraction: " << kKills << " rounds, whole run " << counts.whole / 1ms << " ms; "
              << counts.killed << " killed, " << counts.complete << " complete; seed " << seed_ << "\n";
    EXPECT_GE(counts.killed, kKills / 4);
}

// The processes whose command line holds `wanted` (arguments separated by NULs).
std::vector<pid_t> processes_with_arguments(const std::string& wanted) {
    std::vector<pid_t> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string arguments;
        try {
            arguments = test::read_file(it->path() / "cmdline");
        } catch (const Error&) {
            continue;
        }
        if (arguments.find(wanted) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// The archivers still running on `archive` (any command), by their command lines.
std::vector<pid_t> archivers_on(const fs::path& archive) {
    return processes_with_arguments('\0' + path_to_utf8(archive) + '\0');
}

// 40 MiB of text in 1 MiB files: ten blocks, so that an extraction or a lock's test runs
// on two archivers at least.
Tree split_sized_tree() {
    Tree content;
    for (int i = 0; i < 40; ++i) {
        std::string text;
        while (text.size() < (1u << 20))
            text += "Akte " + std::to_string(i) + ", Zeile " + std::to_string(text.size() % 977) + "\n";
        content["akte-" + std::to_string(i) + ".txt"] = text;
    }
    content["leer/"] = "";
    return content;
}

// Stops the processes where they are: an archiver held still cannot finish by itself, so
// only its end with the killed program can take it away (kill_orphans ends what is left).
void hold_still(const std::vector<pid_t>& processes) {
    for (const pid_t process : processes) ::kill(process, SIGSTOP);
}

// Waits until `gone` holds (true) or a second has passed (false).
bool within_a_second(const std::function<bool()>& gone) {
    for (int i = 0; i < 100; ++i) {
        if (gone()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return gone();
}

// An extraction split over several archivers, killed at any moment: every archiver ends
// with the program by itself (none is left for the test to end, though each is held still
// as the program is killed), and the working folder is absent or complete.
TEST_F(KillTest, ASplitExtractionKilledLeavesNoArchiverAndNoHalfFolder) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    if (usable_cores() < 2) GTEST_SKIP() << "one core: the extraction is not split";
    const Tree content = split_sized_tree();

    constexpr int kSplitKills = 20;
    ExtractionKills counts;
    const auto split_whole_runs = [&] {
        const std::string log = test::read_file(appdata() / "kestrova.log");
        std::size_t runs = 0;
        for (std::size_t at = 0; (at = log.find("7-Zip Exit 0: x ", at)) != std::string::npos; ++at) ++runs;
        ASSERT_GE(runs, 6u) << "three whole runs, each split over two archivers at least:\n" << log;
    };
    const auto no_archiver_left = [&](Clock::duration delay) {
        // SIGKILL reaches each archiver as its parent dies; give the kernel a moment.
        EXPECT_TRUE(within_a_second([&] { return archivers_on(counts.archive).empty(); }))
            << "archivers outlived the program, killed "
            << std::chrono::duration_cast<std::chrono::microseconds>(delay).count() << " µs after the start";
    };
    ASSERT_NO_FATAL_FAILURE(kill_extractions(content, kSplitKills, counts, split_whole_runs, no_archiver_left,
                                             [&] { hold_still(archivers_on(counts.archive)); }));
    std::cout << "split extraction: " << kSplitKills << " rounds, whole run " << counts.whole / 1ms << " ms; "
              << counts.killed << " killed, " << counts.complete << " complete; seed " << seed_ << "\n";
    EXPECT_GE(counts.killed, kSplitKills / 4);
}

// A lock killed while its test runs split over several archivers: each of them ends with
// the program by itself (held still as the program is killed, none could finish on its
// own), the archive is the old one or holds the new folder in full, and no file is lost.
TEST_F(KillTest, ALockKilledDuringItsSplitTestLeavesNoArchiverAndLosesNothing) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    if (usable_cores() < 2) GTEST_SKIP() << "one core: the test is not split";
    const LockSeries series = lock_series();
    const fs::path &archive = series.archive, &work = series.work, &store = series.store, &scratch = series.scratch;
    const std::vector<std::string>& arguments = series.arguments;
    auto version = [](int round) {
        Tree tree = split_sized_tree();
        tree["nachtrag.txt"] = "Fassung " + std::to_string(round);
        return tree;
    };
    // The test's archivers name the temporary archive beside the real one; any archiver
    // names a file in its folder.
    const std::string folder = path_to_utf8(archive.parent_path()) + "/";
    const auto testers = [&] { return processes_with_arguments(std::string(1, '\0') + "t" + '\0' + folder); };
    const auto archivers = [&] { return processes_with_arguments('\0' + folder); };
    // Runs a lock until its test has started on two archivers at least; false when it
    // ended before.
    const auto until_split_test = [&](Child& child, Clock::time_point& seen) {
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < 60s) {
            if (testers().size() >= 2) {
                seen = Clock::now();
                return true;
            }
            if (archivers().empty() && Clock::now() - start > 5s) break;
        }
        child.kill();
        child.wait();
        return false;
    };

    // Whole locks: the first makes the archive, the others update it; the shortest
    // stretch from the split test's start to the end is what the kills spread over.
    Clock::duration testing = Clock::duration::max();
    ArchiveState old;
    for (int warm = 0; warm < 3; ++warm) {
        write_tree(work, version(warm));
        Clock::time_point seen;
        {
            Child child(arguments);
            ASSERT_TRUE(until_split_test(child, seen)) << "the lock's test never ran on two archivers";
            ASSERT_FALSE(child.wait());
        }
        testing = std::min(testing, Clock::now() - seen);
        ASSERT_FALSE(exists_now(work));
        old = {version(warm), test::read_file(archive)};
    }
    ASSERT_EQ(archive_content(archive, scratch), old.content);

    constexpr int kRounds = 12;
    int killed = 0, during = 0, archive_new = 0, round = 3;
    for (const auto delay : spread(testing, kRounds, random_)) {
        ++round;
        SCOPED_TRACE("killed " + std::to_string(delay.count()) + " µs into the test");
        const Tree content = version(round);
        fs::remove_all(work);
        write_tree(work, content);
        const std::set<std::string> backups_before = entries(store);
        {
            Child child(arguments);
            Clock::time_point seen;
            ASSERT_TRUE(until_split_test(child, seen)) << "the lock's test never ran on two archivers";
            std::this_thread::sleep_for(delay);
            const std::vector<pid_t> held = testers();
            hold_still(held);
            during += held.size() >= 2;
            child.kill();
            killed += child.wait();
        }
        EXPECT_TRUE(within_a_second([&] { return archivers().empty(); })) << "archivers outlived the program";
        archive_new += after_killed_round(series, content, backups_before, old);
        if (HasFailure()) return;
    }
    // The name lists of the killed runs are gone once a lock has run to its end.
    write_tree(work, version(++round));
    {
        Child child(arguments);
        ASSERT_FALSE(child.wait());
    }
    for (const auto& name : entries(appdata()))
        EXPECT_NE(name.rfind(".kl-", 0), 0u) << name << ": a list of names is left in the data folder";
    std::cout << "split test: " << kRounds << " rounds, test " << testing / 1ms << " ms; " << killed << " killed, "
              << during << " while two archivers tested, " << archive_new << " with the new archive; seed " << seed_
              << "\n";
    EXPECT_GE(during, kRounds / 2) << "too few kills landed inside the split test";
}

// Killed inside the deletion of the working folder, after the whole copy went into the
// store: the next start deletes the rest, so it extracts the archive as after a normal
// lock, and the log says so. In every other round the user works in what the kill left
// before that start (an office program's lock file, one document edited): then the rest
// is neither deleted nor used as it is, but gets back from the copy what it lacks.
TEST_F(KillTest, AMoveKilledDuringItsDeletionIsFinishedAtTheNextStart) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    const auto other = on_other_volume(temp_.path());
    if (!other) GTEST_SKIP() << "no second file system for a cross-volume move";
    const fs::path appdata = other->path() / "appdata";
    seams::set_appdata(appdata);
    const fs::path work = temp_ / "arbeit" / "Arbeitsordner";
    const fs::path record = appdata / "backup-move.json";
    constexpr int rounds = 30;
    std::uniform_int_distribution<int> after_copy(0, 6000);

    int partial = 0, finished = 0, worked_in = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Tree content = documents(round, 60);
        write_tree(work, content);
        const std::set<std::string> before = entries(appdata / "backups");
        {
            Child child({path_to_utf8(appdata), "move", path_to_utf8(work), "100"});
            // The deletion starts once the whole copy is in the store.
            const Clock::time_point give_up = Clock::now() + 60s;
            while (entries(appdata / "backups").size() == before.size() &&
                   Clock::now() < give_up) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(after_copy(random_)));
            child.kill();
            child.wait();
        }
        const bool recorded = exists_now(record);
        const Tree at_kill = exists_now(work) ? read_tree(work) : Tree{};
        const bool cut = !at_kill.empty() && at_kill != content;
        partial += cut;

        // What the folder must hold after the next start when the user worked in it.
        std::optional<Tree> worked;
        if (cut && round % 2 == 0) {
            worked = content;
            const std::string lock_file = ".~lock.dokument-001.txt#";
            test::write_file(work / path_from_utf8(lock_file), "Sperre");
            (*worked)[lock_file] = "Sperre";
            for (auto it = at_kill.rbegin(); it != at_kill.rend(); ++it) {
                if (it->first.back() == '/') continue;
                test::write_file(work / path_from_utf8(it->first), "bearbeitet");
                (*worked)[it->first] = "bearbeitet";
                break;
            }
            ++worked_in;
        }

        const std::optional<FinishedMove> outcome = finish_interrupted_move();

        std::vector<std::string> added;
        for (const auto& name : entries(appdata / "backups"))
            if (!before.count(name)) added.push_back(name);
        ASSERT_EQ(added.size(), 1u);
        const fs::path made = appdata / "backups" / path_from_utf8(added.front());
        EXPECT_TRUE(read_tree(made) == content) << "the copy in the store is not whole";
        EXPECT_FALSE(exists_now(record));
        const Tree left = exists_now(work) ? read_tree(work) : Tree{};
        if (worked) {
            ASSERT_TRUE(recorded);
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(outcome->backup, made);
            EXPECT_TRUE(outcome->put_back);
            EXPECT_TRUE(left == *worked)
                << "the next start finds a partial working folder (" << left.size() << " of "
                << worked->size() << " entries) or lost the user's changes";
        } else {
            EXPECT_TRUE(left.empty() || left == content)
                << "the next start finds a partial working folder (" << left.size() << " of "
                << content.size() << " entries)";
            if (recorded) {
                ASSERT_TRUE(outcome.has_value());
                EXPECT_EQ(outcome->backup, made);
                EXPECT_FALSE(outcome->put_back);
                EXPECT_FALSE(exists_now(work)) << "the interrupted deletion was not finished";
                ++finished;
            } else {
                EXPECT_EQ(outcome, std::nullopt);
            }
        }
        if (HasFailure()) return;
        fs::remove_all(work);
    }
    if (finished > 0) {
        const std::string log = test::read_file(appdata / "kestrova.log");
        EXPECT_NE(log.find("Unterbrochenes Verschieben ins Backup abgeschlossen"),
                  std::string::npos);
    }
    std::cout << "move: " << rounds << " rounds, " << finished << " finished at the next start, "
              << partial << " with a partial working folder, " << worked_in
              << " of them worked in and put back; seed " << seed_ << "\n";
    EXPECT_GE(partial, rounds / 4) << "too few kills landed inside the deletion";
    EXPECT_GT(worked_in, 0) << "no round had a partial folder to work in";
}

// A restore copies a backup back into an empty working folder; killed at any moment it
// leaves the working folder absent or whole once the next start has cleared its
// leftovers, and nothing else beside it.
TEST_F(KillTest, ARestoreLeavesTheWorkingFolderAbsentOrWhole) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    const fs::path backup = appdata() / "backups" / "Arbeitsordner_2026-01-02_03-04-05";
    const Tree content = documents(3, 40);
    write_tree(backup, content);
    const fs::path work = temp_ / "arbeit" / "Arbeitsordner";
    const std::vector<std::string> arguments = {path_to_utf8(appdata()), "restore",
                                                path_to_utf8(backup), path_to_utf8(work)};
    const Clock::duration whole = timed_whole_run(arguments, [] {}, [&] {
        EXPECT_TRUE(read_tree(work) == content);
        fs::remove_all(work);
    });
    ASSERT_FALSE(HasFailure());

    int killed = 0, complete = 0;
    for (const auto delay : spread(whole * 115 / 100, 40, random_)) {
        SCOPED_TRACE("killed " + std::to_string(delay.count()) + " µs after the start");
        {
            Child child(arguments);
            std::this_thread::sleep_for(delay);
            child.kill();
            killed += child.wait();
        }
        finish_interrupted_move();
        if (exists_now(work)) {
            const Tree left = read_tree(work);
            ASSERT_TRUE(left == content) << "a partial working folder (" << left.size() << " of "
                                         << content.size() << " entries)";
            ++complete;
        }
        for (const auto& name : entries(work.parent_path()))
            ASSERT_EQ(name, "Arbeitsordner") << "a leftover beside the working folder";
        ASSERT_EQ(entries(appdata()).count("restore.json"), 0u);
        fs::remove_all(work);
    }
    std::cout << "restore: 40 rounds, whole run " << whole / 1ms << " ms; " << killed
              << " killed, " << complete << " complete; seed " << seed_ << "\n";
    EXPECT_GE(killed, 10);
}

// A prune killed at any moment leaves every listed backup whole: a backup being deleted
// is out of the listing first, and the next prune removes what is left of it.
TEST_F(KillTest, APruneNeverLeavesAHalfDeletedBackupListed) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    const fs::path store = appdata() / "backups";
    const fs::path work = temp_ / "arbeit" / "Arbeitsordner";
    std::map<std::string, Tree> old;
    for (int i = 1; i <= 4; ++i) old["alt" + std::to_string(i)] = documents(10 + i, 40);
    // The old backups as they were, each round; the last move's backup goes.
    auto prepare = [&] {
        for (const auto& name : entries(store))
            if (!old.count(name)) fs::remove_all(store / name);
        for (const auto& [name, tree] : old)
            if (!exists_now(store / name)) write_tree(store / name, tree);
        write_tree(work, documents(0, 2));
    };
    auto arguments = std::vector<std::string>{path_to_utf8(appdata()), "move", path_to_utf8(work),
                                              "1"};
    const Clock::duration whole =
        timed_whole_run(arguments, prepare, [] { EXPECT_EQ(list_backups().size(), 1u); });
    ASSERT_FALSE(HasFailure());

    int killed = 0, cut = 0;
    for (const auto delay : spread(whole * 115 / 100, 40, random_)) {
        SCOPED_TRACE("killed " + std::to_string(delay.count()) + " µs after the start");
        prepare();
        {
            Child child(arguments);
            std::this_thread::sleep_for(delay);
            child.kill();
            killed += child.wait();
        }
        std::size_t listed_old = 0;
        for (const auto& backup : list_backups()) {
            const std::string name = path_to_utf8(backup.filename());
            const Tree tree = read_tree(backup);
            if (old.count(name)) {
                ASSERT_TRUE(tree == old.at(name)) << name << " is listed half-deleted";
                ++listed_old;
            } else {
                ASSERT_TRUE(tree == documents(0, 2)) << name << " is not whole";
            }
        }
        cut += listed_old > 0 && listed_old < old.size();
        // The next prune clears what the killed one left outside the listing.
        write_tree(temp_ / "danach", documents(1, 1));
        move_to_backup(temp_ / "danach", 1);
        EXPECT_EQ(entries(appdata()), (std::set<std::string>{"backups"}));
        if (HasFailure()) return;
    }
    std::cout << "prune: 40 rounds, whole move " << whole / 1ms << " ms; " << killed
              << " killed, " << cut << " in the middle of the prune; seed " << seed_ << "\n";
    EXPECT_GE(cut, 4) << "too few kills landed inside the prune";
}

// The archiver of the running update; 0 when none runs. Found by its command line: the
// update names the archive right after "u".
pid_t update_archiver(const fs::path& archive) {
    const std::vector<pid_t> found = processes_with_arguments(std::string("u") + '\0' + path_to_utf8(archive) + '\0');
    return found.empty() ? 0 : found.front();
}

// A lock that updates the archive after a small change, killed at any moment (the
// program) or with its archiver killed in the middle of the update: the archive is the
// old one byte for byte or holds the new folder in full, and no file is lost. A killed
// update falls back to packing the whole folder, so that lock still succeeds.
TEST_F(KillTest, AnUpdateLockKilledKeepsTheOldArchiveOrTheWholeNewOne) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    const LockSeries series = lock_series();
    const fs::path &archive = series.archive, &work = series.work, &store = series.store, &scratch = series.scratch;
    const std::vector<std::string>& arguments = series.arguments;
    // Several solid blocks, most of which an update copies as they are.
    Tree base = documents(0, 20);
    std::string noise(6 << 20, '\0');
    std::mt19937 bytes(11);
    for (char& c : noise) c = static_cast<char>(bytes());
    base["gross.bin"] = noise;
    auto version = [&](int round) {
        Tree tree = base;
        tree["akte-2/dokument-3.txt"] += "Nachtrag " + std::to_string(round) + "\n";
        if (round % 2 == 1) tree.erase("akte-4/dokument-1.txt");
        return tree;
    };

    // The first lock makes the archive; the second, an update, is timed.
    const Clock::duration whole = timed_whole_run(
        arguments, [&] { write_tree(work, version(0)); }, [&] { ASSERT_FALSE(exists_now(work)); });
    ASSERT_FALSE(HasFailure());
    ArchiveState old{version(0), {}};
    ASSERT_EQ(archive_content(archive, scratch), old.content);
    old.bytes = test::read_file(archive);

    constexpr int kRounds = 24;
    const auto delays = spread(whole * 110 / 100, kRounds, random_);
    int killed = 0, archiver_killed = 0, archive_new = 0;
    for (int round = 1; round <= kRounds; ++round) {
        // Odd rounds kill the program, even ones the archiver of the update.
        const bool kill_archiver = round % 2 == 0;
        const auto delay = delays[static_cast<std::size_t>(round - 1)];
        SCOPED_TRACE("round " + std::to_string(round) + (kill_archiver ? ", archiver" : ", program") +
                     " killed " + std::to_string(delay.count()) + " µs after the start");
        const Tree content = version(round);
        fs::remove_all(work);
        write_tree(work, content);
        const std::set<std::string> backups_before = entries(store);
        {
            Child child(arguments);
            if (kill_archiver) {
                const Clock::time_point start = Clock::now();
                pid_t archiver = 0;
                while (archiver == 0 && Clock::now() - start < 60s) archiver = update_archiver(archive);
                ASSERT_NE(archiver, 0) << "the update never ran";
                std::this_thread::sleep_for(delay / 4);
                archiver_killed += ::kill(archiver, SIGKILL) == 0;
            } else {
                std::this_thread::sleep_for(delay);
                child.kill();
            }
            killed += child.wait();
        }
        archive_new += after_killed_round(series, content, backups_before, old);
        if (HasFailure()) return;
    }
    std::cout << "update lock: " << kRounds << " rounds, whole lock " << whole / 1ms << " ms; " << killed
              << " programs killed, " << archiver_killed << " archivers killed, " << archive_new
              << " with the new archive; seed " << seed_ << "\n";
    EXPECT_GE(killed, kRounds / 8);
    EXPECT_GE(archiver_killed, kRounds / 4);
    EXPECT_LT(archive_new, kRounds);
    // The killed updates were noticed and the whole folder packed instead.
    const std::string log = test::read_file(appdata() / "kestrova.log");
    EXPECT_NE(log.find("Aktualisieren des Archivs fehlgeschlagen, es wird vollständig neu erstellt"),
              std::string::npos);
}

}  // namespace

#else

TEST(KillTest, PosixOnly) { GTEST_SKIP() << "kills with SIGKILL: POSIX only"; }

#endif  // _WIN32
