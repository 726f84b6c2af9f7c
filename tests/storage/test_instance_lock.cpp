// One copy of the program per user: the lock file in the data folder. Within one process
// a second handle stands for another copy (both flock and LockFileEx lock per open file);
// on POSIX util-linux's flock checks from a process of its own.

#include <filesystem>

#include "storage/app_folders.hpp"
#include "storage/instance_lock.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

class InstanceLockTest : public DataFolderTest {
protected:
    fs::path lock_file() const { return appdata() / "kestrova.lock"; }

    void SetUp() override {
        DataFolderTest::SetUp();
        fs::create_directories(appdata());
    }

    // Whether another copy could take the lock right now.
    bool free_for_another_copy() const {
#ifdef _WIN32
        return FileLock::try_lock(lock_file()) != nullptr;
#else
        return run_process("/usr/bin/flock", {"--nonblock", path_to_utf8(lock_file()), "true"})
                   .exit_code == 0;
#endif
    }
};

TEST_F(InstanceLockTest, ALiveHolderBlocksEveryOtherTaker) {
    const auto first = FileLock::try_lock(lock_file());
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(free_for_another_copy());
    EXPECT_EQ(FileLock::try_lock(lock_file()), nullptr);
}

TEST_F(InstanceLockTest, TheFileOfAnEndedRunDoesNotBlockTheNextStart) {
    FileLock::try_lock(lock_file()).reset();  // a run that ended and left its file
    ASSERT_TRUE(fs::exists(lock_file()));
    EXPECT_TRUE(free_for_another_copy());

#ifndef _WIN32
    // The program's own entry: it holds the lock from now on, for the whole process.
    // (Not on Windows: a file held open to the end keeps the test's temp folder there.)
    EXPECT_TRUE(acquire_single_instance());
    EXPECT_TRUE(acquire_single_instance());
    EXPECT_FALSE(free_for_another_copy());
#endif
}

}  // namespace
}  // namespace kestrova::test
