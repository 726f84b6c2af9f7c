/*
 * Exercises loading, saving and serializing of the settings, plus the setting_* accessors, against
 * real files, checking bytes, key order, log lines and POSIX modes. The fixture swaps the home
 * variable before each test, which makes the default paths predictable, and restores it
 * afterwards. Most file tests plant CONFIG_FILE() by hand, load it, compare with default_config(),
 * then save and load again. The accessor test at the end works on a Config built in memory and
 * needs no fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/config.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

#ifdef _WIN32
// Wide, because _wgetenv and _wputenv_s take wchar_t names and values, so the umlauts in the
// folder name do not depend on the code page.
constexpr const wchar_t* HOME_VARIABLE = L"USERPROFILE";
#else
constexpr const char* HOME_VARIABLE = "HOME";
#endif

// Points the home directory (from which the default paths come) at a folder with
// non-ASCII in its name, and the data folder into the test's temp dir.
class ConfigTest : public test::DataFolderTest {
protected:
    // The base sets up first and tears down last, so the home variable is changed only while the
    // base fixture is in place.
    void SetUp() override {
        DataFolderTest::SetUp();
        home_ = temp_ / path_from_utf8("Jürgen Müller");
#ifdef _WIN32
        if (const wchar_t* old = _wgetenv(HOME_VARIABLE)) old_home_ = std::wstring(old);
        _wputenv_s(HOME_VARIABLE, home_.c_str());
#else
        // Copied at once: the pointer leads into the environment, which the following setenv may
        // change. A null result leaves old_home_ empty.
        if (const char* old = std::getenv(HOME_VARIABLE)) old_home_ = std::string(old);
        setenv(HOME_VARIABLE, home_.c_str(), 1);
#endif
    }
    void TearDown() override {
#ifdef _WIN32
        // An empty value makes _wputenv_s remove the variable, so this one call covers both the
        // restored and the previously unset case.
        _wputenv_s(HOME_VARIABLE, old_home_ ? old_home_->c_str() : L"");
#else
        // Here an empty variable and an unset one differ, so the unset case needs its own call.
        if (old_home_)
            setenv(HOME_VARIABLE, old_home_->c_str(), 1);
        else
            unsetenv(HOME_VARIABLE);
#endif
        DataFolderTest::TearDown();
    }

    // Expects UTF-8 with forward slashes. Joining as a path and converting back yields the
    // platform's spelling, which is what the settings are compared with.
    std::string home_text(const std::string& relative) const {
        return path_text(home_ / path_from_utf8(relative));
    }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        // A log that was never created counts as no lines, so callers can check for silence with
        // empty().
        if (!fs::exists(LOG_FILE())) return lines;
        std::string text = test::read_file(LOG_FILE());
        std::size_t start = 0;
        // Only text closed by a newline counts as a line: "a\nb\nc" gives "a" and "b", and the
        // tail is dropped.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    // Keys come in iteration order, so comparing the result with a vector checks the order as well
    // as the set.
    static std::vector<std::string> keys_of(const Config& config) {
        std::vector<std::string> keys;
        for (const auto& item : config.items()) keys.push_back(item.key());
        return keys;
    }

    // Line ends as save_config writes them on this platform.
    static std::string on_disk(std::string text) {
#ifdef _WIN32
        // The insertion pushes the newline to i + 1, so the search resumes at i + 2; one less
        // would find the same newline forever. "a\nb" has it at 1, becomes "a\r\nb", and the
        // search goes on at 3.
        for (std::size_t i = 0; (i = text.find('\n', i)) != std::string::npos; i += 2)
            text.insert(i, 1, '\r');
#endif
        return text;
    }

    // Only a path: the fixture never creates this folder.
    fs::path home_;
#ifdef _WIN32
    std::optional<std::wstring> old_home_;
#else
    std::optional<std::string> old_home_;
#endif
};

// The order matters, since it is compared with the order in which a loaded Config yields its keys.
const std::vector<std::string> KNOWN_KEYS = {"archive_path", "working_folder", "password_dpapi",
                                             "backup_count", "auto_open_explorer"};

#ifndef _WIN32
// Returns 0 when stat fails, which matches none of the expected modes. The mask drops the file
// type bits, so a regular file's 0100600 becomes 0600.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}
#endif

}  // namespace

TEST_F(ConfigTest, WithoutAFileLoadingGivesTheDefaultsAndWritesNothing) {
    const Config config = load_config();

    EXPECT_EQ(keys_of(config), KNOWN_KEYS);
    EXPECT_EQ(config["archive_path"], home_text("Documents/Kestrova.7z"));
    EXPECT_EQ(config["working_folder"], home_text("Documents/Kestrova-Daten"));
    EXPECT_EQ(config["password_dpapi"], "");
    EXPECT_EQ(config["backup_count"], 3);
    EXPECT_EQ(config["auto_open_explorer"], true);
    EXPECT_EQ(config, default_config());

    // The program's folders are made, but no file in them.
    ASSERT_TRUE(fs::is_directory(APPDATA()));
    ASSERT_TRUE(fs::is_directory(BACKUP_ROOT()));
    std::vector<fs::path> files;
    // The iterator throws on a missing folder, hence the ASSERTs before it.
    for (const auto& entry : fs::recursive_directory_iterator(APPDATA()))
        if (!entry.is_directory()) files.push_back(entry.path());
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(files.empty()) << files.front();
#ifndef _WIN32
    EXPECT_EQ(mode_of(APPDATA()), 0700u);
    EXPECT_EQ(mode_of(BACKUP_ROOT()), 0700u);
#endif
}

TEST_F(ConfigTest, SaveWritesTheExactLayoutAndLoadReadsItBack) {
    Config config = default_config();
    config["archive_path"] = home_text("Dokumente/Übersicht „Büro“ 2024.7z");
    config["password_dpapi"] = "QUJD+/==";
    config["backup_count"] = 10;
    config["auto_open_explorer"] = false;
    // Covers escapes in a key and in a value. The space after \x01 also ends the hex escape.
    // Characters beyond ASCII, even the four-byte 𝄞, are expected unescaped in the file.
    config["quote\"and\\tab\t"] = "line\nbreak \x01 ß€𝄞";
    // Empty containers must stay on one line, while filled ones are split and indented by two
    // spaces per level; 2.5 and null end up at eight spaces, the fourth level.
    config["nested"] = {
        {"empty_object", Config::object()},
        {"empty_array", Config::array()},
        {"list", {1, Config::array({2.5, nullptr}), Config::object({{"deep", true}})}}};

    // A stale temporary file from a failed save must not survive, nor lend its mode.
    test::write_file(appdata() / "config.tmp", "junk");
    // The key "old" is absent from the expected text, so the save has to replace the file, not
    // merge with it.
    test::write_file(CONFIG_FILE(), "{\"old\": 1}");
#ifndef _WIN32
    fs::permissions(appdata() / "config.tmp", fs::perms(0644));
#endif

    save_config(config);

    const std::string archive = home_text("Dokumente/Übersicht „Büro“ 2024.7z");
    std::string escaped_archive;
    // JSON doubles the backslashes of a Windows path: C:\a becomes C:\\a. Going byte by byte works
    // because every byte of a multi-byte UTF-8 character is 0x80 or higher and cannot equal either
    // character.
    for (char c : archive) {
        if (c == '\\' || c == '"') escaped_archive += '\\';
        escaped_archive += c;
    }
    std::string escaped_folder;
    for (char c : home_text("Documents/Kestrova-Daten")) {
        if (c == '\\' || c == '"') escaped_folder += '\\';
        escaped_folder += c;
    }
    const std::string expected =
        "{\n"
        "  \"archive_path\": \"" +
        escaped_archive +
        "\",\n"
        "  \"working_folder\": \"" +
        escaped_folder +
        "\",\n"
        "  \"password_dpapi\": \"QUJD+/==\",\n"
        "  \"backup_count\": 10,\n"
        "  \"auto_open_explorer\": false,\n"
        "  \"quote\\\"and\\\\tab\\t\": \"line\\nbreak \\u0001 ß€𝄞\",\n"
        "  \"nested\": {\n"
        "    \"empty_object\": {},\n"
        "    \"empty_array\": [],\n"
        "    \"list\": [\n"
        "      1,\n"
        "      [\n"
        "        2.5,\n"
        "        null\n"
        "      ],\n"
        "      {\n"
        "        \"deep\": true\n"
        "      }\n"
        "    ]\n"
        "  }\n"
        "}";
    EXPECT_EQ(test::read_file(CONFIG_FILE()), on_disk(expected));
    // serialize_config yields plain newlines on every platform; only the file on disk has the
    // platform's line ends.
    EXPECT_EQ(serialize_config(config), expected);
    EXPECT_FALSE(fs::exists(appdata() / "config.tmp"));
#ifndef _WIN32
    EXPECT_EQ(mode_of(CONFIG_FILE()), 0600u);
#endif

    EXPECT_EQ(load_config(), config);
    // A load that fell back to the defaults would have logged a line.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ConfigTest, DamagedFilesFallBackToTheDefaultsWithOneLogLine) {
    // Where a case holds backup_count 5, a partly salvaged file would show, as the default is 3.
    // In the invalid string, C3 announces a second byte that 28 cannot be; C0 AF is a forbidden
    // two-byte spelling of "/". The array and the bare string are valid JSON, so they must be
    // turned down for their type.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"byte-order mark before valid JSON",
         "\xEF\xBB\xBF{\"password_dpapi\": \"QUJD\", \"backup_count\": 5}"},
        {"broken JSON", "{\"backup_count\": 5,"},
        {"invalid UTF-8 in a string", "{\"password_dpapi\": \"\xC3\x28\", \"backup_count\": 5}"},
        {"overlong UTF-8", "{\"working_folder\": \"/\xC0\xAF\", \"backup_count\": 5}"},
        {"an array, not an object", "[{\"backup_count\": 5}]"},
        {"a bare string", "\"backup_count\""},
        {"an empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous round's log along with the folder, so the count of one below belongs
        // to this case alone.
        fs::remove_all(appdata());
        test::write_file(CONFIG_FILE(), c.bytes);

        const Config config = load_config();

        EXPECT_EQ(config, default_config());
        const auto lines = log_lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string marker = " | Konfiguration konnte nicht gelesen werden: ";
        const auto at = lines[0].find(marker);
        ASSERT_NE(at, std::string::npos) << lines[0];
        // 19 characters is the length of a form like YYYY-MM-DD HH:MM:SS; only the length is
        // checked, not the digits.
        EXPECT_EQ(at, 19u) << "time stamp first: " << lines[0];
        EXPECT_GT(lines[0].size(), at + marker.size()) << "the error text is missing";
        // The broken file stays until the next save replaces it.
        EXPECT_EQ(test::read_file(CONFIG_FILE()), c.bytes);
    }

    // The empty file of the last case is still in place with its one log line. This load adds the
    // second, and the load after the save must add none.
    save_config(load_config());
    EXPECT_EQ(load_config(), default_config());
    EXPECT_EQ(log_lines().size(), 2u) << "the saved file loads without a complaint";
}

TEST_F(ConfigTest, AFileThatCannotBeReadFallsBackToTheDefaults) {
    // Reading a folder as a file fails even for root, whom permission bits would not stop.
    fs::create_directories(CONFIG_FILE());  // a folder where the file should be
    EXPECT_EQ(load_config(), default_config());
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find("Konfiguration konnte nicht gelesen werden: "),
              std::string::npos);
}

TEST_F(ConfigTest, FileEntriesLieOverTheDefaultsKnownKeysFirst) {
    test::write_file(CONFIG_FILE(), "{\"backup_count\": 5}");
    Config config = load_config();
    Config expected = default_config();
    expected["backup_count"] = 5;
    EXPECT_EQ(config, expected);
    EXPECT_EQ(keys_of(config), KNOWN_KEYS);

    // Unknown keys follow the five in file order; values are kept whatever their type.
    test::write_file(CONFIG_FILE(),
                     "{\"zeta\": [1, {}], \"auto_open_explorer\": \"ja\", \"alpha\": {\"x\": []},"
                     " \"backup_count\": -1, \"archive_path\": \"D:\\\\Tresor.7z\"}");
    config = load_config();
    // archive_path stands last in the file yet comes first here, and zeta before alpha shows that
    // unknown keys are not sorted.
    EXPECT_EQ(keys_of(config),
              (std::vector<std::string>{"archive_path", "working_folder", "password_dpapi",
                                        "backup_count", "auto_open_explorer", "zeta", "alpha"}));
    EXPECT_EQ(config["archive_path"], "D:\\Tresor.7z");
    EXPECT_EQ(config["working_folder"], home_text("Documents/Kestrova-Daten"));
    // Loading does not judge values: -1 and the string "ja" pass through, and a wrong type comes
    // to light only in the accessors.
    EXPECT_EQ(config["backup_count"], -1);
    EXPECT_EQ(config["auto_open_explorer"], "ja");

    save_config(config);
    const std::string text = test::read_file(CONFIG_FILE());
    // A missing key gives npos, greater than any position. That would let the last comparison pass
    // without alpha, but the search for the exact text below would then fail.
    const auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\":"); };
    EXPECT_LT(at("auto_open_explorer"), at("zeta"));
    EXPECT_LT(at("zeta"), at("alpha"));
    EXPECT_NE(text.find(on_disk(
                  "\"zeta\": [\n    1,\n    {}\n  ],\n  \"alpha\": {\n    \"x\": []\n  }\n}")),
              std::string::npos)
        << text;
    EXPECT_EQ(load_config(), config);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ConfigTest, WholeNumbersBeyondSixtyFourBitsAreWrittenBackAsWritten) {
    test::write_file(CONFIG_FILE(),
                     "{\"riesig\": 123456789012345678901234567890, \"tief\": {\"liste\": [1, "
                     "-98765432109876543210987654321]}, \"a/b~c\": 99999999999999999999999, "
                     "\"geaendert\": 55555555555555555555555}");
    // Each number exceeds 64 bits and has more digits than a double can hold. One lies inside an
    // array in an object, and the key a/b~c contains the two characters that JSON Pointer must
    // escape.
    Config config = load_config();
    // A changed value must win over the digits still standing in the old file.
    config["geaendert"] = 2.5;

    save_config(config);

    const std::string text = test::read_file(CONFIG_FILE());
    // The comma or newline after each number pins its end, so extra digits or an exponent would
    // not match.
    for (const char* digits : {"\"riesig\": 123456789012345678901234567890,",
                               "-98765432109876543210987654321\n",
                               "\"a/b~c\": 99999999999999999999999,", "\"geaendert\": 2.5\n"})
        EXPECT_NE(text.find(on_disk(digits)), std::string::npos) << digits << " in\n" << text;
    EXPECT_EQ(load_config(), config);

    // A second save keeps them too: they are read back from the file each time.
    save_config(load_config());
    EXPECT_EQ(test::read_file(CONFIG_FILE()), text);
}

// Each kind of setting read from every JSON type a hand-edited file may hold.
TEST(SettingAccessors, ReadEveryJsonTypeByOneRulePerKind) {
    const struct {
        const char* json;  // nullptr: the key is missing
        // nullopt means that setting_text must throw, which includes a missing key: unlike the
        // other two typed accessors it takes no default.
        std::optional<std::string> text;
        // nullopt means an error. 3.0 counts as 3 but 3.5 is refused, and 18446744073709551615 is
        // capped at the largest long long. The string "3" and true are not converted.
        std::optional<long long> whole;  // with 7 for a missing key
        // Zero, null, false and empty strings, arrays or objects give false; anything else present
        // gives true.
        bool flag;                       // with true for a missing key
        // Strings appear without their quotes, other types as JSON text, so 1e30 reads "1e+30".
        std::string shown;
    } cases[] = {
        {"\"Pfad ä\"", "Pfad ä", std::nullopt, true, "Pfad ä"},
        {"\"\"", "", std::nullopt, false, ""},
        {"\"ja\"", "ja", std::nullopt, true, "ja"},
        {"\"3\"", "3", std::nullopt, true, "3"},
        {"5", std::nullopt, 5, true, "5"},
        {"-3", std::nullopt, -3, true, "-3"},
        {"0", std::nullopt, 0, false, "0"},
        {"3.0", std::nullopt, 3, true, "3.0"},
        {"3.5", std::nullopt, std::nullopt, true, "3.5"},
        {"1e30", std::nullopt, std::nullopt, true, "1e+30"},
        {"18446744073709551615", std::nullopt, 9223372036854775807LL, true,
         "18446744073709551615"},
        {"true", std::nullopt, std::nullopt, true, "true"},
        {"false", std::nullopt, std::nullopt, false, "false"},
        {"null", std::nullopt, std::nullopt, false, "null"},
        {"[]", std::nullopt, std::nullopt, false, "[]"},
        {"[1]", std::nullopt, std::nullopt, true, "[1]"},
        {"{}", std::nullopt, std::nullopt, false, "{}"},
        {nullptr, std::nullopt, 7, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json ? c.json : "missing");
        Config config = Config::object();
        // A null value is still an entry, so it does not bring in the default: the flag is false
        // although the default passed is true.
        if (c.json) config["wert"] = Config::parse(c.json);

        if (c.text) {
            EXPECT_EQ(setting_text(config, "wert"), *c.text);
        } else {
            EXPECT_THROW(setting_text(config, "wert"), Error);
        }
        if (c.whole) {
            EXPECT_EQ(setting_whole_number(config, "wert", 7), *c.whole);
        } else {
            // Caught by hand because the message is checked too: it must name the key in quotes.
            try {
                setting_whole_number(config, "wert", 7);
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_NE(e.message().find("\"wert\""), std::string::npos) << e.message();
            }
        }
        EXPECT_EQ(setting_flag(config, "wert", true), c.flag);
        EXPECT_EQ(setting_shown(config, "wert"), c.shown);
    }
    // The table passes only true as the default; this shows that a missing key returns the
    // argument, not a fixed true.
    EXPECT_FALSE(setting_flag(Config::object(), "wert", false));
}
