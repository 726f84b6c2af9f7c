#include <gtest/gtest.h>

#include "system/path_text.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace kestrova;

TEST(PathText, CleansSeparatorsDotsAndTrailingSeparator) {
    struct Case {
        const char* input;
        const char* expected;
    };
#ifdef _WIN32
    // A drive root keeps its separator, since "D:" alone means the current folder on that drive.
    const Case cases[] = {
        {"D:/Tresor//Daten/", "D:\\Tresor\\Daten"},
        {"C:/Daten/./tresor.7z", "C:\\Daten\\tresor.7z"},
        {"D:\\", "D:\\"},
        {"D:/", "D:\\"},
        {"D:", "D:"},
        {"\\\\server\\share\\x\\..", "\\\\server\\share\\x\\.."},
        {"//server/share//x/", "\\\\server\\share\\x"},
        {"a\\..\\b", "a\\..\\b"},
        {".\\a\\.", "a"},
        {"", "."},
    };
#else
    // A backslash is an ordinary file name character here, so it stays. ".." stays too: if "a" is
    // a link, "a/../b" need not be "b".
    const Case cases[] = {
        {"/home//user/Daten/", "/home/user/Daten"},
        {"/home/./user/tresor.7z", "/home/user/tresor.7z"},
        {"/", "/"},
        {"///", "/"},
        {"a/../b", "a/../b"},
        {"./a/.", "a"},
        {"relative//x/", "relative/x"},
        {"", "."},
        {".", "."},
        {"back\\slash", "back\\slash"},
    };
#endif
    for (const auto& c : cases) EXPECT_EQ(clean_path_text(c.input), c.expected) << c.input;
}

TEST(PathText, TrimsEveryUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode_space(" \t\n/a b/\r\n "), "/a b/");
    // no-break space, en quad, ideographic space, narrow no-break space
    EXPECT_EQ(trim_unicode_space("\xC2\xA0\xE2\x80\x80x\xE3\x80\x80\xE2\x80\xAF"), "x");
    // non-space non-ASCII stays, also at the edges
    EXPECT_EQ(trim_unicode_space("\xC3\xA4 \xC3\xB6"), "\xC3\xA4 \xC3\xB6");
    // Nothing but white space, of two bytes and of one, must trim down to empty.
    EXPECT_EQ(trim_unicode_space("\xC2\xA0 \t"), "");
    EXPECT_EQ(trim_unicode_space(""), "");
}

TEST(PathText, Utf8RoundTripKeepsNonAscii) {
    const std::string text = "Dokumente/Übersicht für Jürgen €.txt";
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
}

TEST(PathText, SamePlaceAndInsideResolveRelativePathsAndLinks) {
    test::TempDir temp;
    fs::create_directories(temp / "real" / "sub");
    EXPECT_TRUE(same_place(temp / "real", temp / "real" / "sub" / ".."));
    // Neither spelling names an existing file, so the comparison must not depend on the last part
    // being there.
    EXPECT_TRUE(same_place(temp / "real" / "missing.7z", temp / "real" / "." / "missing.7z"));
    EXPECT_FALSE(same_place(temp / "real", temp / "real" / "sub"));
    EXPECT_TRUE(lies_inside(temp / "real" / "sub" / "a.7z", temp / "real"));
    // A folder does not count as inside itself.
    EXPECT_FALSE(lies_inside(temp / "real", temp / "real"));
    // "realm" begins with the letters of "real", so comparing bare text prefixes would wrongly
    // accept this path.
    EXPECT_FALSE(lies_inside(temp / "realm" / "a.7z", temp / "real"));

    // The current folder belongs to the whole process, so it is put back before later tests run
    // and before the TempDir goes away.
    const fs::path before = fs::current_path();
    fs::current_path(temp.path());
    EXPECT_TRUE(same_place("real/sub", temp / "real" / "sub"));
    fs::current_path(before);

#ifndef _WIN32
    fs::create_directory_symlink(temp / "real", temp / "link");
    EXPECT_TRUE(same_place(temp / "link" / "sub", temp / "real" / "sub"));
    EXPECT_TRUE(lies_inside(temp / "link" / "sub" / "x.7z", temp / "real"));
    // Letter case matters here (it does not on Windows).
    EXPECT_FALSE(same_place(temp / "real", temp / "REAL"));
#else
    EXPECT_TRUE(same_place(temp / "real", temp / "REAL"));
#endif
}

TEST(PathText, HasEntriesCountsFilesAndFoldersOnly) {
    test::TempDir temp;
    EXPECT_FALSE(has_entries(temp / "missing"));
    fs::create_directory(temp / "empty");
    EXPECT_FALSE(has_entries(temp / "empty"));
    fs::create_directories(temp / "with_dir" / "inner");
    EXPECT_TRUE(has_entries(temp / "with_dir"));
    test::write_file(temp / "with_file" / "a.txt", "");
    EXPECT_TRUE(has_entries(temp / "with_file"));
    EXPECT_FALSE(has_entries(temp / "with_file" / "a.txt"));  // a file is no folder
}

#ifdef _WIN32
// Win32 takes paths of MAX_PATH and more only in the long form: a long relative path is
// made absolute first; device paths and those already in the long form take no prefix.
TEST(PathText, LongPathPrefixesLongPathsMadeAbsoluteAndLeavesDevicePathsAlone) {
    const std::wstring deep = L"Ordner\\" + std::wstring(300, L'x');
    const std::wstring current = fs::current_path().wstring();
    struct Case {
        std::wstring input;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"C:\\kurz", L"C:\\kurz"},
        {L"kurz\\a", L"kurz\\a"},
        {deep, L"\\\\?\\" + (fs::path(current) / deep).lexically_normal().wstring()},
        {L"C:\\" + deep, L"\\\\?\\C:\\" + deep},
        // Cleaned (the prefix turns off the system's clean-up); a trailing blank stays.
        {L"C:/a/../" + deep + L" ", L"\\\\?\\C:\\" + deep + L" "},
        {L"\\\\server\\share\\" + deep, L"\\\\?\\UNC\\server\\share\\" + deep},
        {L"\\\\?\\C:\\" + deep, L"\\\\?\\C:\\" + deep},
        {L"\\\\?\\UNC\\server\\share\\" + deep, L"\\\\?\\UNC\\server\\share\\" + deep},
        {L"\\\\.\\C:\\" + deep, L"\\\\.\\C:\\" + deep},
        {L"//./pipe/" + deep, L"//./pipe/" + deep},
        {L"\\??\\C:\\" + deep, L"\\??\\C:\\" + deep},
    };
    for (const Case& c : cases)
        EXPECT_EQ(long_path(fs::path(c.input)).wstring(), c.expected)
            << fs::path(c.input).string().substr(0, 40);
}
#endif
