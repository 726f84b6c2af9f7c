// What the archive holds by its listing, what the folder holds read anew, and where the
// two differ: the listing's rules on canned text, the comparison on entries, and the lock
// that proves a new archive by them.
#include <functional>
#include <ostream>

#include "archive_test_support.hpp"
#include "storage/archive_listing.hpp"
#include "storage/folder_scan.hpp"

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

namespace kestrova {
namespace {

using namespace archive_test;

// ---------------------------------------------------------------- the listing's rules

// The archiver's banner and the archive's own block come before the line of dashes; the
// archive's own "Path" is no entry.
const std::string kListingHead =
    "7-Zip (z) 24.09 (x64) : Copyright (c) 1999-2024 Igor Pavlov : 2024-11-29\n\n"
    "Listing archive: /ablage/tresor.7z\n\n--\nPath = /ablage/tresor.7z\nType = 7z\n"
    "Physical Size = 412\nHeaders Size = 196\nMethod = LZMA2:12 7zAES\nSolid = +\nBlocks = 1\n\n"
    "----------\n";

struct Held {
    bool directory;
    std::uintmax_t size;
    std::optional<std::uint32_t> crc;
    bool encrypted;
    bool operator==(const Held&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Held& held) {
        out << (held.directory ? "folder" : "file") << " size " << held.size << " crc ";
        if (held.crc) out << std::hex << *held.crc << std::dec; else out << "none";
        return out << (held.encrypted ? " encrypted" : " plain");
    }
};

// The parsed entries in a form that compares as a whole.
std::map<std::string, std::vector<Held>> held(const HeldEntries& entries) {
    std::map<std::string, std::vector<Held>> result;
    for (const auto& [key, list] : entries)
        for (const HeldEntry& entry : list)
            result[key].push_back({entry.directory, entry.size, entry.crc, entry.encrypted});
    return result;
}

TEST(ArchiveListing, ParsesEachBlockByItsFields) {
    const std::string listing =
        kListingHead +
        // A file with data, as the archiver lists it.
        "Path = Brief.txt\nSize = 3\nPacked Size = 16\nModified = 2024-05-01 10:00:00.1234567\n"
        "Attributes = A -rw-r--r--\nCRC = 352441C2\nEncrypted = +\nMethod = LZMA2:12 7zAES:19\nBlock = 0\n\n"
        // An empty file: no CRC, with or without the blank after "=".
        "Path = leer.txt\nSize = 0\nPacked Size = 0\nAttributes = A -rw-r--r--\nCRC = \nEncrypted = -\n\n"
        "Path = auch leer.txt\nSize =\nCRC =\nEncrypted = -\n\n"
        // Folders: by the "D" among the Windows attribute letters, or by "Folder = +"; a
        // POSIX mode's "d" is not a letter of those.
        "Path = Unterordner\nSize = 0\nAttributes = D drwxr-xr-x\nCRC = \nEncrypted = -\n\n"
        "Path = Ablage\nFolder = +\nSize = 0\n\n"
        "Path = kein Ordner\nSize = 1\nAttributes = A drwxr-xr-x\nCRC = e8b7be43\nEncrypted = +\n\n"
        // A file with data but without a CRC, and a plain one.
        "Path = ohne Summe.bin\nSize = 5\nEncrypted = +\n\n"
        "Path = offen.txt\nSize = 4\nCRC = 0000ABCD\nEncrypted = -\n\n"
        // A name with " = " in it, and one that ends in " =".
        "Path = Kosten = Nutzen.txt\nSize = 2\nCRC = 1\nEncrypted = +\n\n"
        "Path = Summe =\nSize = 2\nCRC = 2\nEncrypted = +\n\n"
        // An anti-item (a deletion mark of an update archive) is held as any entry, so
        // a folder without that file differs from it.
        "Path = geloescht.txt\nSize = 0\nAnti = +\nEncrypted = -\n\n"
        // A CRC that is no hexadecimal number of 32 bits counts as none.
        "Path = kaputte Summe.txt\nSize = 1\nCRC = 12345678A\nEncrypted = +\n"
        "Path = falsche Summe.txt\nSize = 1\nCRC = XYZ\nEncrypted = +\n";
    const std::map<std::string, std::vector<Held>> expected = {
        {"Brief.txt", {{false, 3, 0x352441C2u, true}}},
        {"leer.txt", {{false, 0, std::nullopt, false}}},
        {"auch leer.txt", {{false, 0, std::nullopt, false}}},
        {"Unterordner", {{true, 0, std::nullopt, false}}},
        {"Ablage", {{true, 0, std::nullopt, false}}},
        {"kein Ordner", {{false, 1, 0xE8B7BE43u, true}}},
        {"ohne Summe.bin", {{false, 5, std::nullopt, true}}},
        {"offen.txt", {{false, 4, 0xABCDu, false}}},
        {"Kosten = Nutzen.txt", {{false, 2, 1u, true}}},
        {"Summe =", {{false, 2, 2u, true}}},
        {"geloescht.txt", {{false, 0, std::nullopt, false}}},
        {"kaputte Summe.txt", {{false, 1, std::nullopt, true}}},
        {"falsche Summe.txt", {{false, 1, std::nullopt, true}}},
    };
    const HeldEntries entries = parse_listing(listing);
    EXPECT_EQ(held(entries), expected);
    EXPECT_EQ(first_plain_entry(entries), "offen.txt");
    // Without the line of dashes there are no entries at all.
    EXPECT_TRUE(parse_listing("Path = Brief.txt\nSize = 3\n").empty());
    EXPECT_TRUE(parse_listing(kListingHead).empty());
}

// The archiver lists control characters as "_" and invalid bytes as U+FFFD: names it
// cannot tell apart share one key, as the folder's names do, and each is held there.
TEST(ArchiveListing, NamesTheArchiverCannotTellApartShareOneKey) {
    const std::string listing = kListingHead +
                                "Path = steuer\x01.txt\nSize = 1\nCRC = 1\nEncrypted = +\n\n"
                                "Path = steuer_.txt\nSize = 2\nCRC = 2\nEncrypted = +\n\n"
                                "Path = M\xf6ller.txt\nSize = 3\nCRC = 3\nEncrypted = +\n\n"
                                "Path = M\xef\xbf\xbdller.txt\nSize = 4\nCRC = 4\nEncrypted = +\n\n"
                                "Path = Unterordner/Gr\xc3\xbc\xc3\x9f" "e.txt\nSize = 5\nCRC = 5\nEncrypted = +\n";
    const std::map<std::string, std::vector<Held>> expected = {
        {"steuer_.txt", {{false, 1, 1u, true}, {false, 2, 2u, true}}},
        {"M\uFFFDller.txt", {{false, 3, 3u, true}, {false, 4, 4u, true}}},
        {"Unterordner/Grüße.txt", {{false, 5, 5u, true}}},
    };
    EXPECT_EQ(held(parse_listing(listing)), expected);
}

// A size that is no number of 64 bits is refused in our own words, naming the line.
TEST(ArchiveListing, MalformedSizeIsRefusedNamingTheLine) {
    for (const std::string size : {"3x", "-3", " 3", "0x10", "18446744073709551616"}) {
        try {
            parse_listing(kListingHead + "Path = Brief.txt\nSize = " + size + "\nCRC = 1\n");
            ADD_FAILURE() << size;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), "Die Auflistung des Archivs ist fehlerhaft: „Size = " + size + "“");
        }
    }
    EXPECT_EQ(held(parse_listing(kListingHead + "Path = gross.bin\nSize = 18446744073709551615\n")).at("gross.bin"),
              (std::vector<Held>{{false, 18446744073709551615u, std::nullopt, false}}));
}

// ---------------------------------------------------------------- the comparison

HeldEntry file(std::uintmax_t size, std::optional<std::uint32_t> crc) {
    HeldEntry entry;
    entry.size = size;
    entry.crc = crc;
    return entry;
}
HeldEntry directory() {
    HeldEntry entry;
    entry.directory = true;
    return entry;
}

TEST(ArchiveListing, DifferencesNameEveryKeyWhereArchiveAndFolderDisagree) {
    const struct {
        const char* what;
        HeldEntries archived, folder;
        bool twins_as_multiset;
        std::vector<std::string> differing;
    } cases[] = {
        {"the same", {{"a", {file(3, 7)}}, {"d", {directory()}}}, {{"a", {file(3, 7)}}, {"d", {directory()}}}, false, {}},
        {"an empty file: no CRC in the archive, 0 in the folder", {{"e", {file(0, std::nullopt)}}},
         {{"e", {file(0, 0)}}}, false, {}},
        {"another CRC", {{"a", {file(3, 7)}}}, {{"a", {file(3, 8)}}}, false, {"a"}},
        {"another size", {{"a", {file(3, 7)}}}, {{"a", {file(4, 7)}}}, false, {"a"}},
        {"data without a CRC matches nothing", {{"a", {file(3, std::nullopt)}}}, {{"a", {file(3, 0)}}}, false, {"a"}},
        {"a folder for a file", {{"a", {directory()}}}, {{"a", {file(0, 0)}}}, false, {"a"}},
        {"only in the archive, only in the folder", {{"alt", {file(1, 1)}}, {"b", {file(1, 1)}}},
         {{"b", {file(1, 1)}}, {"neu", {file(1, 1)}}}, false, {"alt", "neu"}},
        {"twins from an update are a difference", {{"t", {file(1, 1), file(2, 2)}}},
         {{"t", {file(2, 2), file(1, 1)}}}, false, {"t"}},
        {"twins packed whole compare as a multiset", {{"t", {file(1, 1), file(2, 2)}}},
         {{"t", {file(2, 2), file(1, 1)}}}, true, {}},
        {"a stale twin", {{"t", {file(1, 1), file(1, 1)}}}, {{"t", {file(1, 1), file(1, 2)}}}, true, {"t"}},
        {"a twin gone", {{"t", {file(1, 1), file(2, 2)}}}, {{"t", {file(1, 1)}}}, true, {"t"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(differences(c.archived, c.folder, c.twins_as_multiset), c.differing) << c.what;
}

// The folder read anew: sizes and CRC-32 of every listed file under the archiver's keys;
// a file gone since the listing is left out (the listing after the lock names it).
TEST(ArchiveListing, FolderIsReadUnderTheSameKeys) {
    test::TempDir temp;
    test::write_file(temp / "Brief.txt", "abc");
    test::write_file(temp / "Unterordner" / "leer.txt", "");
    test::write_file(temp / "weg.txt", "bald weg");
    std::vector<fs::path> refused;
    const FolderListing listing = list_folder(temp.path(), refused);
    ASSERT_TRUE(refused.empty());
    fs::remove(temp / "weg.txt");
    const HeldEntries entries = read_folder(temp.path(), listing, {});
    const std::map<std::string, std::vector<Held>> expected = {
        {"Brief.txt", {{false, 3, 0x352441C2u, false}}},
        {"Unterordner", {{true, 0, std::nullopt, false}}},
        {"Unterordner/leer.txt", {{false, 0, 0u, false}}},
    };
    EXPECT_EQ(held(entries), expected);
}

// ---------------------------------------------------------------- the proof in a lock

// A listing whose sizes are not numbers is refused in our own words, naming the line.
TEST_F(FakeArchiveTest, MalformedListingFailsTheLockWithAGermanMessage) {
    const fs::path source = temp_ / "Arbeitsordner";
    test::write_file(source / "Brief.txt", "abc");
    const fs::path archive = temp_ / "tresor.7z";
    for (const std::string size : {"3x", "-3", "99999999999999999999999"}) {
        fake_.script("a archive 100\nl out ----------\\nPath = Brief.txt\\nSize = " + size + "\\n\n");
        try {
            create_archive(source, archive, "pw");
            ADD_FAILURE() << size;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), "Die Auflistung des Archivs ist fehlerhaft: „Size = " + size + "“");
        }
        EXPECT_FALSE(fs::exists(archive));
    }
}

// The lock's test and the folder's read beside it report one share of their bytes, as
// the test: rising from 0 to 100, also when the archiver reports no percentages (the
// fake), and in steps for a big folder.
TEST_F(FakeArchiveTest, TestAndComparisonReportOneShareOfTheirBytes) {
    const fs::path source = temp_ / "Arbeitsordner";
    test::write_file(source / "klein.txt", "klein");
    const fs::path archive = temp_ / "tresor.7z";
    fake_.script("a archive 100\n");
    std::vector<std::pair<ArchivePhase, int>> reports;
    const ArchiveProgress progress = [&](ArchivePhase phase, int percent) { reports.emplace_back(phase, percent); };
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "64 MiB" : "klein");
        // 64 MiB in four files.
        for (int i = 0; big && i < 4; ++i)
            test::write_file(source / ("gross-" + std::to_string(i) + ".bin"),
                             std::string(16 << 20, static_cast<char>(i)));
        fs::remove(archive);
        reports.clear();
        create_archive(source, archive, "pw", progress);
        ASSERT_FALSE(reports.empty());
        std::vector<int> percents;
        for (const auto& [phase, percent] : reports) {
            EXPECT_EQ(phase, ArchivePhase::testing);
            percents.push_back(percent);
        }
        EXPECT_EQ(percents.front(), 0);
        EXPECT_EQ(percents.back(), 100);
        if (big) {
            EXPECT_GE(percents.size(), 4u);
        }
        EXPECT_TRUE(std::adjacent_find(percents.begin(), percents.end(), std::greater_equal<int>()) ==
                    percents.end());
    }
}

#ifndef _WIN32
// Names that the archiver's listing cannot tell apart: control characters (listed as
// "_") and Latin-1 bytes (listed as U+FFFD). The first of each pair rewritten with its
// old size and time: the update copies its stale content, which a comparison that kept
// one entry per listed name would never see.
TEST_F(ArchiveTest, NamesTheListingCannotTellApartAreNeverLeftStale) {
    const struct {
        std::string first, second;
    } pairs[] = {{"steuer\x01.txt", "steuer\x02.txt"}, {"M\xf6ller.txt", "M\xfcller.txt"}};
    const fs::path source = temp_ / "Arbeitsordner";
    for (const auto& pair : pairs) {
        test::write_file(source / pair.first, "alter Inhalt 1");
        test::write_file(source / pair.second, "alter Inhalt 2");
    }
    const fs::path archive = temp_ / "tresor.7z";
    const std::string password = kPasswords[0];
    create_archive(source, archive, password);  // packed whole: twins compared together

    for (const auto& pair : pairs) {
        const auto time = fs::last_write_time(source / pair.first);
        test::write_file(source / pair.first, "neuer Inhalt 1");
        fs::last_write_time(source / pair.first, time);
    }
    create_archive(source, archive, password);
    EXPECT_EQ(logged_with(logged(), "Aktualisiertes Archiv weicht vom Arbeitsordner ab, es wird vollständig neu "
                                    "erstellt: "),
              1u);
    EXPECT_EQ(logged_with(logged(), "Archiv aus dem bisherigen aktualisiert"), 0u);

    const fs::path scratch = temp_ / "pruefung";
    extract_archive(archive, scratch, password);
    for (const auto& pair : pairs) {
        EXPECT_EQ(test::read_file(scratch / pair.first), "neuer Inhalt 1");
        EXPECT_EQ(test::read_file(scratch / pair.second), "alter Inhalt 2");
    }
    EXPECT_EQ(names_in(scratch).size(), 4u);
}

#endif

#ifdef __linux__
// Takes the rights to read any file (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) from this
// thread while it lives, so that root meets a file's mode as any user does; a child
// started meanwhile gets them back at its exec. `active` is false where that fails.
class WithoutReadOverride {
public:
    WithoutReadOverride() {
        header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::geteuid() == 0 && ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutReadOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    bool active() const { return active_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// A file that the archiver could read but the comparison cannot open (another program
// locked it meanwhile, say): the lock fails with the system's own words for that file,
// not with a claim that it changed.
TEST_F(ArchiveTest, FileTheComparisonCannotOpenIsNamedWithItsCause) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    const fs::path locked = source / "Unterordner" / "gesperrt.txt";
    test::write_file(locked, "gesperrt");
    fs::permissions(locked, fs::perms::none);
    const fs::path archive = temp_ / "tresor.7z";
    std::string message;
    {
        WithoutReadOverride reduced;
        if (!reduced.active()) GTEST_SKIP() << "needs root, to read the file in the archiver only";
        try {
            create_archive(source, archive, kPasswords[0]);
        } catch (const Error& error) {
            message = error.message();
        }
    }
    EXPECT_EQ(message, system_error_text(std::make_error_code(std::errc::permission_denied)) + ": '" +
                           path_to_utf8(locked) + "'");
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(names_in(temp_.path()), (std::set<std::string>{"appdata", "Arbeitsordner"}));
}

#endif

}  // namespace
}  // namespace kestrova
