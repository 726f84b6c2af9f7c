// The extraction and the lock's test split by solid block over several archivers: how
// the blocks are shared out, and the split runs with the real archiver.
#include "archive_test_support.hpp"
#include "storage/archive_listing.hpp"
#include "storage/archive_parallel.hpp"

namespace kestrova {
namespace {

using namespace archive_test;

constexpr std::uintmax_t kMiB = std::uintmax_t{1} << 20;

// A listing as the archiver gives it, from (path, size, block or -1, folder) rows.
struct Row {
    std::string path;
    std::uintmax_t size;
    int block;
    bool folder = false;
};
std::string listing_of(const std::vector<Row>& rows) {
    std::string text = "--\nPath = tresor.7z\nType = 7z\n\n----------\n";
    for (const Row& row : rows) {
        text += "Path = " + row.path + "\nSize = " + std::to_string(row.size) + "\n";
        text += std::string("Folder = ") + (row.folder ? "+" : "-") + "\n";
        text += "Block = " + (row.block < 0 ? std::string() : std::to_string(row.block)) + "\n\n";
    }
    return text;
}

std::vector<std::vector<std::string>> names_of(const std::vector<ArchivePart>& parts) {
    std::vector<std::vector<std::string>> names;
    for (const ArchivePart& part : parts) {
        names.push_back(part.names);
        std::sort(names.back().begin(), names.back().end());
    }
    return names;
}

// Six blocks of 8 MiB: three parts of two blocks each, in the archive's order, a block
// of two files whole in one; the empty file and the empty folder in the first part, the
// folder with a file in it in none (naming it would take its file twice).
const std::vector<Row> kSixBlocks = {
    {"a0", 8 * kMiB, 0},           {"ordner", 0, -1, true}, {"ordner/b1", 8 * kMiB, 1},
    {"c2", 4 * kMiB, 2},           {"d2", 4 * kMiB, 2},     {"e3", 8 * kMiB, 3},
    {"f4", 8 * kMiB, 4},           {"g5", 8 * kMiB, 5},     {"leer.txt", 0, -1},
    {"leerer Ordner", 0, -1, true}, {"ordner-x", 0, -1, true},
};

TEST(SplitByBlock, WholeBlocksInArchiveOrderAndEveryNameOnce) {
    const std::vector<ArchivePart> parts = split_by_block(parse_listing(listing_of(kSixBlocks)), 3);
    EXPECT_EQ(names_of(parts), (std::vector<std::vector<std::string>>{
                                   {"a0", "leer.txt", "leerer Ordner", "ordner-x", "ordner/b1"},
                                   {"c2", "d2", "e3"},
                                   {"f4", "g5"}}));
    for (const ArchivePart& part : parts) EXPECT_EQ(part.bytes, 16 * kMiB);
}

// One part, naming nothing (the whole archive), wherever a split would not pay or a
// name could not be written into a list file unchanged.
TEST(SplitByBlock, OneWholePartWhenASplitCannotPayOrANameCannotBeListed) {
    auto with = [](std::vector<Row> rows, const Row& extra) {
        rows.push_back(extra);
        return rows;
    };
    const struct {
        const char* what;
        std::vector<Row> rows;
        unsigned processes;
    } cases[] = {
        {"one process", kSixBlocks, 1},
        {"one block", {{"a", 40 * kMiB, 0}, {"b", 8 * kMiB, 0}}, 4},
        {"too little data", {{"a", 15 * kMiB, 0}, {"b", 15 * kMiB, 1}}, 4},
        {"a control character", with(kSixBlocks, {"steuer\x01.txt", 1, 5}), 3},
        {"bytes that were no UTF-8", with(kSixBlocks, {"M\xef\xbf\xbdller.txt", 1, 5}), 3},
        {"data outside a block", with(kSixBlocks, {"lose.bin", 5, -1}), 3},
    };
    for (const auto& c : cases) {
        const std::vector<ArchivePart> parts = split_by_block(parse_listing(listing_of(c.rows)), c.processes);
        ASSERT_EQ(parts.size(), 1u) << c.what;
        EXPECT_TRUE(parts.front().names.empty()) << c.what;
    }
    // Two processes for 32 MiB or more: a part has at least 16 MiB.
    EXPECT_EQ(split_by_block(parse_listing(listing_of({{"a", 16 * kMiB, 0}, {"b", 16 * kMiB, 1}})), 8).size(), 2u);
}

// ---------------------------------------------------------------- with the real archiver

// Text that compresses well and quickly: enough blocks for several archivers in little time.
std::string words(std::size_t size, unsigned seed) {
    static const char* const vocabulary[] = {"Rechnung ", "Vertrag ", "Kündigung ", "Miete ", "Steuer ",
                                             "Versicherung ", "Bescheid ", "Konto ", "\n"};
    std::mt19937 random(seed);
    std::string text;
    text.reserve(size + 16);
    while (text.size() < size) text += vocabulary[random() % std::size(vocabulary)];
    text.resize(size);
    return text;
}

class SplitArchiveTest : public ArchiveTest {
protected:
    // 40 MiB in 40 files, and names that a list file or a pattern could take otherwise.
    void make_folder(const fs::path& source) {
        for (int i = 0; i < 40; ++i)
            test::write_file(source / "Akten" / ("Akte " + std::to_string(i) + ".txt"),
                             words(1 << 20, static_cast<unsigned>(i)));
#ifdef _WIN32
        // Windows refuses "*", "?" and quotes in names, and a blank at the end.
        const char* const names[] = {"-x", "@liste", " Leerzeichen", "Grüße.txt"};
#else
        const char* const names[] = {"*", "a?b", "-x", "@liste", " Leerzeichen ", "\"zitiert\"", "Grüße.txt"};
#endif
        for (const char* name : names) test::write_file(source / path_from_utf8(name), name);
        test::write_file(source / "leer.txt", "");
        fs::create_directories(source / "leerer Ordner");
        fs::create_directories(source / "tief" / "leer");
    }

    std::size_t extractions_logged() const { return logged_with(logged(), "7-Zip Exit 0: x "); }

    bool list_files_left() const {
        for (const auto& entry : fs::directory_iterator(APPDATA()))
            if (path_to_utf8(entry.path().filename()).rfind(".kl-", 0) == 0) return true;
        return false;
    }
};

TEST_F(SplitArchiveTest, SplitExtractionRestoresEveryNameAndLeavesNoListBehind) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_folder(source);
    const fs::path archive = temp_ / "tresor.7z";
    create_archive(source, archive, kPasswords[0]);

    const fs::path destination = temp_ / "neu" / "Arbeitsordner";
    extract_archive(archive, destination, kPasswords[0]);
    EXPECT_EQ(test::folder_tree(destination), test::folder_tree(source));
    EXPECT_TRUE(fs::is_directory(destination / "tief" / "leer"));
    if (usable_cores() >= 2) {
        EXPECT_GE(extractions_logged(), 2u);
    }
    EXPECT_FALSE(list_files_left());
    // No name of the folder on any command line: the log shows each run's first
    // arguments, and the lists are gone.
    EXPECT_EQ(test::read_file(LOG_FILE()).find("Akte "), std::string::npos);
}

// What killed runs left in the data folder as lists goes at the next extraction, split
// or not; a file that only looks like one stays.
TEST_F(ArchiveTest, ListsThatKilledRunsLeftGoAtTheNextExtraction) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    const fs::path archive = temp_ / "tresor.7z";
    create_archive(source, archive, kPasswords[0]);
    fs::create_directories(APPDATA());
    for (const char* name : {".kl-abcdefgh", ".kl-abcdefgh.tmp", ".kl-Notiz", "kl-abcdefgh"})
        test::write_file(APPDATA() / name, "\"Akte.txt\"\n");
    extract_archive(archive, temp_ / "ziel", kPasswords[0]);
    EXPECT_FALSE(fs::exists(APPDATA() / ".kl-abcdefgh"));
    EXPECT_FALSE(fs::exists(APPDATA() / ".kl-abcdefgh.tmp"));
    EXPECT_TRUE(fs::exists(APPDATA() / ".kl-Notiz"));
    EXPECT_TRUE(fs::exists(APPDATA() / "kl-abcdefgh"));
}

// A byte flipped in the archive's first block: the extraction fails with the archiver's
// error and leaves nothing in place (no folder, no staging folder, no list); the lock's
// test finds it in a block that an update copies unchanged, and the lock packs anew.
TEST_F(SplitArchiveTest, AFlippedByteFailsTheSplitExtractionAndTheSplitTestOfACopiedBlock) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_folder(source);
    const fs::path archive = temp_ / "ablage" / "tresor.7z";
    create_archive(source, archive, kPasswords[0]);
    std::string bytes = test::read_file(archive);
    // The packed data begins after the 32-byte signature header, with block 0.
    bytes[32 + 1000] = static_cast<char>(bytes[32 + 1000] ^ 0x40);
    test::write_file(archive, bytes);

    const fs::path destination = temp_ / "neu" / "Arbeitsordner";
    try {
        extract_archive(archive, destination, kPasswords[0]);
        ADD_FAILURE() << "extracted a damaged archive";
    } catch (const Error& error) {
        EXPECT_EQ(error.message().rfind("ERROR", 0), 0u) << error.message();
    }
    EXPECT_FALSE(fs::exists(temp_ / "neu"));
    EXPECT_FALSE(list_files_left());

    // A change outside block 0 ("Grüße.txt" sorts after the "Akten" that fill it): the
    // update copies the damaged block, its test fails, and the whole folder is packed.
    test::write_file(source / "Grüße.txt", "geändert");
    create_archive(source, archive, kPasswords[0]);
    EXPECT_EQ(logged_with(logged(), "Aktualisieren des Archivs fehlgeschlagen, es wird vollständig neu erstellt"),
              1u);
    extract_archive(archive, destination, kPasswords[0]);
    EXPECT_EQ(test::folder_tree(destination), test::folder_tree(source));
}

}  // namespace
}  // namespace kestrova
