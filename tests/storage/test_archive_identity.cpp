#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/archive_identity.hpp"
#include "system/error.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

// Each change a program could make to the file at the path is seen; a file left alone is
// the same. The time is put back where it would hide the change.
TEST(ArchiveIdentity, TellsAnyOtherFileAtThePathFromTheOneSeenBefore) {
    test::TempDir temp;
    const fs::path archive = temp / "Tresor.7z";
    const std::string original = "7z\xbc\xaf\x27\x1c" + std::string(200, 'a');
    struct Case {
        const char* name;
        std::function<void()> change;
        bool same;
    };
    const auto keep_time = [&](const std::function<void()>& change) {
        return [&archive, change] {
            const auto time = fs::last_write_time(archive);
            change();
            fs::last_write_time(archive, time);
        };
    };
    const std::vector<Case> cases{
        {"left alone", [] {}, true},
        {"another archive of the same size and time",
         keep_time([&] { test::write_file(archive, "7z\xbc\xaf\x27\x1c" + std::string(200, 'b')); }),
         false},
        {"one byte more, same time", keep_time([&] { test::write_file(archive, original + "x"); }), false},
        {"written again, same bytes, a moment later",
         [&] {
             const auto time = fs::last_write_time(archive);
             test::write_file(archive, original);
             fs::last_write_time(archive, time + std::chrono::microseconds(1));
         },
         false},
        {"removed", [&] { fs::remove(archive); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(archive, original);
        const ArchiveIdentity before = archive_identity(archive);
        EXPECT_TRUE(before.present);
        EXPECT_EQ(before.size, original.size());
        EXPECT_EQ(before.head, original.substr(0, ARCHIVE_HEAD_BYTES));
        c.change();
        EXPECT_EQ(archive_identity(archive) == before, c.same);
    }
}

TEST(ArchiveIdentity, NothingThereIsNoArchiveAndAFolderIsAnError) {
    test::TempDir temp;
    EXPECT_FALSE(archive_identity(temp / "fehlt.7z").present);
    EXPECT_FALSE(archive_identity(temp / "fehlt" / "auch.7z").present);
    // Shorter than the head: all of it.
    test::write_file(temp / "kurz.7z", "7z");
    EXPECT_EQ(archive_identity(temp / "kurz.7z").head, "7z");
    fs::create_directories(temp / "Ordner.7z");
    EXPECT_THROW(archive_identity(temp / "Ordner.7z"), Error);
}

}  // namespace
