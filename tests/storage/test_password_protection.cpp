#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/password_protection.hpp"
#include "system/error.hpp"
#include "system/process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

std::string decode_error(const std::string& text) {
    try {
        base64_decode(text);
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

}  // namespace

TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF\x00", 4), "+/+/AA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, DecodingSkipsForeignCharactersAndRejectsBrokenText) {
    const struct {
        const char* text;
        const char* bytes;
    } skipped[] = {
        {"Zm9v\r\nYmFy\n", "foobar"},
        {" Zm 9v\tYm E= ", "fooba"},
        {"Zm9v!YmFy*", "foobar"},
        {"-_Zg==", "f"},  // the URL-safe letters are not in the alphabet
    };
    for (const auto& c : skipped) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;

    const char* broken[] = {
        "Zm9vYmE",           // seven characters: no whole group
        "Zg=",               // padding short of a group
        "Z===",              // padding where a character must stand
        "Zg==Zm9v",          // padding in the middle
        "Zm9v\xC3\xA4YmFy",  // non-ASCII, even though it would be skipped otherwise
    };
    for (const char* text : broken) {
        const std::string message = decode_error(text);
        EXPECT_NE(message.find("Base64"), std::string::npos) << text << ": " << message;
    }
}

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string decrypt_error(const std::string& value) {
    try {
        const std::string text = dpapi_decrypt(value);
        return "decrypted to \"" + text + "\"";
    } catch (const Error& e) {
        return e.message();
    }
}

// On Linux, tests that use the keyring of their own process need the session that
// scripts/with-keyring.sh sets up; never the user's real keyring.
class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef _WIN32
        if (std::getenv("KESTROVA_KEYRING_SESSION") == nullptr)
            GTEST_FAIL() << "run the tests through scripts/with-keyring.sh";
#endif
    }
};

}  // namespace

TEST_F(KeyringTest, RoundTripKeepsTheExactTextAndNeverShowsIt) {
    const std::string texts[] = {"Pässwört€ 12 🔑", "  Pass wort  ", "", std::string(3000, 'x'),
                                 std::string("mit\0Null", 8)};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        const std::string value = dpapi_encrypt(text);

        ASSERT_FALSE(value.empty());
        // One canonical Base64 line: plain ASCII, no breaks, nothing skipped.
        EXPECT_EQ(base64_encode(base64_decode(value)), value);
        if (!text.empty()) {
            EXPECT_FALSE(contains(base64_decode(value), text));
        }
        EXPECT_EQ(dpapi_decrypt(value), text);
        // A fresh nonce each time: the same text never gives the same value twice.
        const std::string again = dpapi_encrypt(text);
        EXPECT_NE(again, value);
        EXPECT_EQ(dpapi_decrypt(again), text);
    }
}

TEST_F(KeyringTest, AlteredOrBrokenValuesFail) {
    const std::string value = dpapi_encrypt("Pässwört€ 12");
    std::string bytes = base64_decode(value);
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    EXPECT_THROW(dpapi_decrypt(base64_encode(bytes)), Error);
    EXPECT_TRUE(contains(decrypt_error(value + "A"), "Base64"));
    EXPECT_TRUE(contains(decrypt_error(value.substr(0, 8) + "ä" + value.substr(8)), "Base64"));
}

#ifndef _WIN32

namespace {

const fs::path& repository_root() {
    // Not __FILE__: a compiler cache may make it relative to the build.
    static const fs::path root = fs::path(KESTROVA_SOURCE_DIR);
    return root;
}

fs::path keyring_tool() { return executable_directory() / "keyring_tool"; }

// The lines "ok ..." / "error ..." that the tool printed, one per command.
std::vector<std::string> tool_lines(const ProcessResult& result) {
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    std::vector<std::string> lines;
    const std::string& text = result.standard_output;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Runs the tool in a private session with a keyring of its own (another "user").
std::vector<std::string> in_fresh_keyring(std::vector<std::string> commands) {
    commands.insert(commands.begin(), keyring_tool().string());
    return tool_lines(run_process(repository_root() / "scripts" / "with-keyring.sh", commands));
}

// Distinct fragments of the four messages a user may see.
const char* const UNREACHABLE = "nicht erreichbar";
const char* const LOCKED = "ist gesperrt";
const char* const NO_KEY = "kein Schlüssel von Kestrova";
const char* const NOT_OPENED = "nicht öffnen";
const char* const BAD_FORMAT = "kein gültiges Format";

}  // namespace

TEST_F(KeyringTest, EveryAlteredByteIsDetected) {
    const std::string text = "Pässwört€ 12";
    const std::string value = dpapi_encrypt(text);
    const std::string bytes = base64_decode(value);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string altered = bytes;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        const std::string message = decrypt_error(base64_encode(altered));
        // The format tag comes first, the authentication code last.
        if (i == 0) {
            EXPECT_TRUE(contains(message, BAD_FORMAT)) << message;
        } else if (i + 1 == bytes.size()) {
            EXPECT_TRUE(contains(message, NOT_OPENED)) << message;
        } else {
            EXPECT_TRUE(contains(message, BAD_FORMAT) || contains(message, NOT_OPENED))
                << "byte " << i << ": " << message;
        }
    }

    const struct {
        const char* name;
        std::string value;
        const char* message;
    } cases[] = {
        {"shortened", base64_encode(bytes.substr(0, bytes.size() - 3)), NOT_OPENED},
        {"cut to a stump", base64_encode(bytes.substr(0, 20)), BAD_FORMAT},
        {"lengthened", base64_encode(bytes + "x"), NOT_OPENED},
        {"plain Base64 of the password", base64_encode(text), BAD_FORMAT},
    };
    for (const auto& c : cases) EXPECT_TRUE(contains(decrypt_error(c.value), c.message)) << c.name;

    // Line breaks and blanks are skipped, as a copy out of an editor might have them.
    std::string wrapped;
    for (std::size_t i = 0; i < value.size(); ++i)
        wrapped += (i % 10 == 9 ? "\r\n " : "") + value.substr(i, 1);
    EXPECT_EQ(dpapi_decrypt(wrapped), text);
}

TEST_F(KeyringTest, AValueFromAnotherKeyringDoesNotOpen) {
    const auto made = in_fresh_keyring({"encrypt", "Geheim", "decrypt-last"});
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[1], "ok Geheim") << "the other keyring opens its own value";
    ASSERT_EQ(made[0].rfind("ok ", 0), 0u) << made[0];
    const std::string foreign = made[0].substr(3);

    // This keyring holds a key of its own, just not the one that sealed the value.
    dpapi_encrypt("eigener Schlüssel");
    EXPECT_TRUE(contains(decrypt_error(foreign), NOT_OPENED)) << decrypt_error(foreign);

    // A keyring without any key of the program says so, and decrypting makes no key.
    const auto fresh = in_fresh_keyring({"decrypt", foreign, "count", "encrypt", "a", "count"});
    ASSERT_EQ(fresh.size(), 4u);
    EXPECT_TRUE(contains(fresh[0], "error ") && contains(fresh[0], NO_KEY)) << fresh[0];
    EXPECT_EQ(fresh[1], "ok 0");
    EXPECT_EQ(fresh[3], "ok 1");
}

// The keyring is asked to unlock itself (its prompt is the desktop's); only a refused
// prompt leaves it locked, and that is named as the cause. The prompt itself cannot be
// answered here: without a display gnome-keyring's prompter cannot open, so a stand-in
// that refuses every prompt takes its place and counts them.
TEST(PasswordProtection, ALockedKeyringIsAskedToUnlockAndARefusalIsNamedAsTheCause) {
    const auto lines = in_fresh_keyring({"encrypt", "Geheim", "lock", "refuse-prompts",
                                         "decrypt-last", "encrypt", "neu", "prompts"});
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "ok ");
    EXPECT_EQ(lines[2], "ok ");
    for (std::size_t i : {3u, 4u}) {
        EXPECT_TRUE(contains(lines[i], "error ") && contains(lines[i], LOCKED)) << lines[i];
        EXPECT_FALSE(contains(lines[i], NO_KEY)) << lines[i];
    }
    EXPECT_EQ(lines[5], "ok 2");
}

// An open keyring is never asked: no prompt pops up for a key that can be read.
TEST(PasswordProtection, AnOpenKeyringShowsNoPrompt) {
    const auto lines = in_fresh_keyring(
        {"refuse-prompts", "encrypt", "Geheim", "decrypt-last", "lock-other", "decrypt-last",
         "prompts"});
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "ok Geheim");
    EXPECT_EQ(lines[4], "ok Geheim");
    EXPECT_EQ(lines[5], "ok 0");
}

TEST(PasswordProtection, AnotherLockedCollectionIsNotTheProgramsKeyring) {
    const auto made = in_fresh_keyring({"encrypt", "Geheim"});
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(made[0].rfind("ok ", 0), 0u) << made[0];
    const std::string foreign = made[0].substr(3);

    // The default collection is open; a second one is locked.
    const auto lines =
        in_fresh_keyring({"lock-other", "decrypt", foreign, "encrypt", "neu", "decrypt-last"});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "ok ");
    EXPECT_TRUE(contains(lines[1], "error ") && contains(lines[1], NO_KEY)) << lines[1];
    EXPECT_EQ(lines[2].rfind("ok ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "ok neu");
}

TEST(PasswordProtection, WithoutASecretServiceTheMessageSaysSo) {
    test::TempDir temp;
    // A real value, so that decryption gets as far as the keyring.
    const auto made = in_fresh_keyring({"encrypt", "Geheim"});
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(made[0].rfind("ok ", 0), 0u) << made[0];
    const std::string value = made[0].substr(3);
    const auto lines = tool_lines(run_process(
        "/usr/bin/env", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (temp / "no-bus").string(),
                         keyring_tool().string(), "encrypt", "Geheim", "decrypt", value}));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_TRUE(contains(line, "error ") && contains(line, UNREACHABLE)) << line;
        // Keyrings that serve the Secret Service on a stock desktop.
        EXPECT_TRUE(contains(line, "GNOME Keyring oder KeePassXC")) << line;
    }
}

TEST(PasswordProtection, ProcessesThatMakeTheKeyAtOnceAllKeepWorkingValues) {
    const auto lines =
        in_fresh_keyring({"race", "6", "encrypt", "danach", "decrypt-last", "count"});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "ok 6 values open");
    EXPECT_EQ(lines[2], "ok danach");
    EXPECT_NE(lines[3], "ok 0");
    std::cout << "key items after the race: " << lines[3].substr(3) << "\n";
}

#endif
