#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/app_folders.hpp"
#include "storage/archive_identity.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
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

class OpenedArchiveRecord : public test::DataFolderTest {};

// What a killed run recorded comes back as it was for its own archive path, every byte of
// the head included; another path was not opened by that run; no record is no answer.
TEST_F(OpenedArchiveRecord, GivesBackTheIdentityForItsOwnArchivePathOnly) {
    const fs::path archive = temp_ / "Laufwerk" / "Tresor.7z";
    test::write_file(archive,
                     std::string("7z\xbc\xaf\x27\x1c\x00\xff", 8) + std::string(100, '\x80'));
    const ArchiveIdentity opened = archive_identity(archive);

    EXPECT_EQ(recorded_opened_archive(archive), std::nullopt);
    record_opened_archive(archive, opened);
    EXPECT_EQ(recorded_opened_archive(archive), opened);
    // Still the same file, still recognised; a changed one is not.
    EXPECT_TRUE(*recorded_opened_archive(archive) == archive_identity(archive));
    test::write_file(archive, "7z anders");
    EXPECT_FALSE(*recorded_opened_archive(archive) == archive_identity(archive));

    const auto elsewhere = recorded_opened_archive(temp_ / "Anderswo.7z");
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_FALSE(elsewhere->present);

    // A session that found no archive there.
    record_opened_archive(archive, ArchiveIdentity{});
    EXPECT_EQ(recorded_opened_archive(archive), ArchiveIdentity{});

    forget_opened_archive();
    EXPECT_EQ(recorded_opened_archive(archive), std::nullopt);
    EXPECT_NO_THROW(forget_opened_archive());
}

// A record that was cut short or edited is an error, never a guess at an identity.
TEST_F(OpenedArchiveRecord, ARecordThatMakesNoSenseIsAnError) {
    const fs::path archive = temp_ / "Tresor.7z";
    // As JSON text: a Windows path has backslashes to escape.
    const std::string path = nlohmann::json(path_to_utf8(archive)).dump();
    const auto whole = [&](const std::string& size, const std::string& head) {
        return "{\"archive\": " + path + ", \"present\": true, \"size\": " + size +
               ", \"modified\": 123456789, \"head\": " + head + "}";
    };
    // The pattern itself is read.
    test::write_file(opened_archive_record(), whole("12", "\"377abc\""));
    const auto read = recorded_opened_archive(archive);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size, 12u);
    EXPECT_EQ(read->head, "7z\xbc");
    EXPECT_EQ(read->modified.time_since_epoch().count(), 123456789);

    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty", ""},
        {"cut short", whole("12", "\"377abc\"").substr(0, 40)},
        {"not an object", "[1, 2]"},
        {"no present", "{\"archive\": " + path + "}"},
        {"no head", "{\"archive\": " + path + ", \"present\": true, \"size\": 1, \"modified\": 1}"},
        {"negative size", whole("-1", "\"377abc\"")},
        {"size as text", whole("\"12\"", "\"377abc\"")},
        {"odd head", whole("12", "\"377ab\"")},
        {"head not hex", whole("12", "\"377azz\"")},
        {"head longer than a head",
         whole("12", "\"" + std::string(ARCHIVE_HEAD_BYTES * 2 + 2, 'a') + "\"")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        test::write_file(opened_archive_record(), text);
        EXPECT_THROW(recorded_opened_archive(archive), Error);
    }
}

}  // namespace
