// One copy of the program per user: the lock file in the data folder, checked from a
// second process with util-linux's flock, which takes the same kind of lock.

#include <filesystem>

#include "storage/app_folders.hpp"
#include "storage/path_text.hpp"
#include "storage/process.hpp"
#include "storage/test_support.hpp"
#include "ui/single_instance.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::InstanceLock;

#ifndef _WIN32
class SingleInstanceTest : public DataFolderTest {
protected:
    fs::path lock_file() const { return appdata() / "kestrova.lock"; }

    void SetUp() override {
        DataFolderTest::SetUp();
        fs::create_directories(appdata());
    }

    // Whether another process could take the lock right now.
    bool free_for_another_process() const {
        return run_process("/usr/bin/flock", {"--nonblock", path_to_utf8(lock_file()), "true"}).exit_code == 0;
    }
};

TEST_F(SingleInstanceTest, ALiveHolderBlocksEveryOtherTaker) {
    const auto first = InstanceLock::try_lock(lock_file());
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(free_for_another_process());
    EXPECT_EQ(InstanceLock::try_lock(lock_file()), nullptr);
}

TEST_F(SingleInstanceTest, TheFileOfAnEndedRunDoesNotBlockTheNextStart) {
    InstanceLock::try_lock(lock_file()).reset();  // a run that ended and left its file
    ASSERT_TRUE(fs::exists(lock_file()));
    EXPECT_TRUE(free_for_another_process());

    // The program's own entry: it holds the lock from now on, for the whole process.
    EXPECT_TRUE(ui::acquire_single_instance());
    EXPECT_TRUE(ui::acquire_single_instance());
    EXPECT_FALSE(free_for_another_process());
}
#endif

}  // namespace
}  // namespace kestrova::test
