// The desktop's traces of the working folder's files: thumbnails, recent-files lists,
// Windows shortcuts, and the indexer mark. Real files in a temporary home; on Linux the
// thumbnail names and URIs are checked against GLib, which the desktops themselves use.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/desktop_traces.hpp"
#include "system/path_text.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
// Last: the shell's COM interfaces need windows.h.
#include <objbase.h>
#include <shlobj.h>
#else
#include <glib.h>
#endif

namespace fs = std::filesystem;

namespace kestrova {
namespace {

using desktop_traces::file_uri;
using desktop_traces::md5_hex;
using desktop_traces::path_text_from_file_uri;
using desktop_traces::shortcut_target;
using desktop_traces::without_bookmarks_in;
using test::read_file;
using test::write_file;

#ifdef _WIN32
// Wine's own entry point: present only when running under Wine.
bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
#endif

std::string log_text() {
    std::error_code error;
    if (!fs::exists(LOG_FILE(), error)) return {};
    return read_file(LOG_FILE());
}

// ------------------------------------------------------------------ URIs and digests

TEST(DesktopTracesUri, EncodesAsTheThumbnailCacheDoes) {
    struct Case {
        const char* path;
        const char* uri;
    };
    const Case cases[] = {
        {"/home/anna/Kestrova-Daten/Brief.odt", "file:///home/anna/Kestrova-Daten/Brief.odt"},
        {"/d/a b.png", "file:///d/a%20b.png"},
        // Percent, hash and question mark would otherwise end or change the URI.
        {"/d/50%#1?.png", "file:///d/50%25%231%3F.png"},
        // Left as they are by GLib.
        {"/d/!$&'()*+,-.:=@_~.png", "file:///d/!$&'()*+,-.:=@_~.png"},
        {"/d/[x]{y};<z>\"`^|\\.png", "file:///d/%5Bx%5D%7By%7D%3B%3Cz%3E%22%60%5E%7C%5C.png"},
        // Non-ASCII as its UTF-8 bytes, in upper-case hex.
        {"/d/M\xC3\xA4rz \xE2\x82\xAC.jpg", "file:///d/M%C3%A4rz%20%E2%82%AC.jpg"},
    };
    for (const Case& c : cases) {
#ifdef _WIN32
        // A backslash is a separator on Windows; that case is for POSIX names.
        if (std::string_view(c.path).find('\\') != std::string_view::npos) continue;
#endif
        EXPECT_EQ(file_uri(path_from_utf8(c.path)), c.uri) << c.path;
        EXPECT_EQ(path_text_from_file_uri(c.uri), std::string(c.path)) << c.uri;
    }
}

TEST(DesktopTracesUri, ReadsOnlyLocalFileUris) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file://localhost/d/x%20y", "/d/x y"},
        {"FILE:///d/x", "/d/x"},
        {"file:///d/x?query#part", "/d/x"},
        {"file:///C:/Daten/x.txt", "C:/Daten/x.txt"},
        {"file://server/d/x", std::nullopt},
        {"sftp://host/d/x", std::nullopt},
        {"trash:///x", std::nullopt},
        {"file:///d/bad%2", std::nullopt},
        {"file:///d/bad%zz", std::nullopt},
        {"file:", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(path_text_from_file_uri(c.uri), c.path) << c.uri;
}

TEST(DesktopTracesUri, Md5MatchesTheKnownDigests) {
    // The test suite of the MD5 definition: one block, the padding boundary, two blocks.
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases) EXPECT_EQ(md5_hex(text), digest) << text;
}

#ifndef _WIN32
std::string glib_uri(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

std::string glib_thumbnail_name(const fs::path& path) {
    const std::string uri = glib_uri(path);
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1);
    std::string name = std::string(digest) + ".png";
    g_free(digest);
    return name;
}

TEST(DesktopTracesUri, AgreesWithGlibForEveryByteAndLength) {
    for (int byte = 1; byte < 256; ++byte) {
        if (byte == '/') continue;
        const fs::path path = std::string("/d/a") + static_cast<char>(byte) + "b";
        EXPECT_EQ(file_uri(path), glib_uri(path)) << "byte " << byte;
    }
    // Every length up to past two blocks, so that each padding case is met.
    std::string text;
    for (int length = 0; length < 140; ++length, text += 'x') {
        gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
        EXPECT_EQ(md5_hex(text), digest) << "length " << length;
        g_free(digest);
    }
}
#endif

// ------------------------------------------------------------------ recently-used.xbel

const char* const kXbelHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<xbel version=\"1.0\"\n"
    "      xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\"\n"
    "      xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\"\n"
    ">\n";
const char* const kXbelTail = "</xbel>";

// One bookmark as GLib writes it.
std::string bookmark(const std::string& href) {
    return "  <bookmark href=\"" + href +
           "\" added=\"2024-03-01T10:00:00.000000Z\" modified=\"2024-03-01T10:00:00.000000Z\" "
           "visited=\"2024-03-01T10:00:00.000000Z\">\n"
           "    <info>\n"
           "      <metadata owner=\"http://freedesktop.org\">\n"
           "        <mime:mime-type type=\"text/plain\"/>\n"
           "        <bookmark:applications>\n"
           "          <bookmark:application name=\"Text Editor\" exec=\"&apos;gnome-text-editor %u&apos;\" "
           "modified=\"2024-03-01T10:00:00.000000Z\" count=\"1\"/>\n"
           "        </bookmark:applications>\n"
           "      </metadata>\n"
           "    </info>\n"
           "  </bookmark>\n";
}

class DesktopTracesTest : public test::DataFolderTest {
protected:
    void SetUp() override {
        DataFolderTest::SetUp();
        folder_ = temp_ / "Kestrova-Daten";
        fs::create_directories(folder_);
#ifndef _WIN32
        for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", (temp_ / "home").c_str(), 1);
        unsetenv("XDG_CACHE_HOME");
        setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
        // A system without Tracker, unless a test installs its service.
        setenv("XDG_DATA_DIRS", (temp_ / "system").c_str(), 1);
#endif
    }
    void TearDown() override {
#ifndef _WIN32
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
#endif
        DataFolderTest::TearDown();
    }
    std::string folder_uri() const { return file_uri(folder_); }

    fs::path folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// recently-used.xbel is the freedesktop list: Windows keeps its recent files as shortcuts
// (below), and its lock never reads an xbel.
#ifndef _WIN32
TEST_F(DesktopTracesTest, XbelLosesOnlyTheBookmarksIntoTheFolder) {
    const std::string parent = file_uri(temp_.path());
    const std::vector<std::pair<std::string, bool>> bookmarks = {
        {bookmark(folder_uri() + "/Brief%20M%C3%A4rz.odt"), true},
        {bookmark(parent + "/Kestrova-Daten-alt/y.txt"), false},  // same prefix, another folder
        {bookmark(folder_uri()), true},                           // the folder itself
        {bookmark(parent + "/Kestrova%2DDaten/escaped.txt"), true},
        {bookmark(folder_uri() + "/a&amp;b.txt"), true},
        {"  <bookmark href='file://localhost" + folder_uri().substr(7) +
             "/sub/x.txt' added=\"2024-03-01T10:00:00Z\"/>\n",
         true},
        {bookmark("file:///usr/share/doc/z.txt"), false},
        {bookmark("trash:///Kestrova-Daten/t.txt"), false},
    };
    std::string input = kXbelHead, expected = kXbelHead;
    for (const auto& [text, inside] : bookmarks) {
        input += text;
        if (!inside) expected += text;
    }
    input += kXbelTail;
    expected += kXbelTail;

    std::size_t removed = 0;
    EXPECT_EQ(without_bookmarks_in(input, folder_, removed), expected);
    EXPECT_EQ(removed, 5u);

    // The whole path through the lock: the list named by XDG_DATA_HOME is rewritten.
    const fs::path xbel = temp_ / "data" / "recently-used.xbel";
    write_file(xbel, input);
    const TraceCounts counts = remove_desktop_traces(folder_, {});
    EXPECT_EQ(read_file(xbel), expected);
    EXPECT_EQ(counts.recent, 5u);
    EXPECT_NE(log_text().find("0 Vorschaubilder, 5 Einträge zuletzt verwendeter Dateien"),
              std::string::npos)
        << log_text();
    // Nothing left beside it from the rewrite.
    EXPECT_EQ(std::distance(fs::directory_iterator(xbel.parent_path()), fs::directory_iterator()), 1);
}
#endif

TEST_F(DesktopTracesTest, MalformedXbelIsLeftAsItIs) {
    const std::string inside = "\"" + folder_uri() + "/x.txt\"";
    const std::string cases[] = {
        "",
        "<bookmark href=" + inside + "></bookmark>",                              // no xbel
        "<xbel>\n<bookmark href=" + inside + ">\n</xbel>",                          // no end tag
        "<xbel>\n<bookmark href=\"" + folder_uri() + "/x.txt>\n</bookmark></xbel>",  // open quote
        "<xbel><bookmark href=" + inside + "><bookmark href=" + inside +
            "></bookmark></xbel>",                                                  // nested
        "<xbel><bookmark href=" + inside + "></bookmark>",                          // cut off
        "<xbel><bookmark added=\"x\"></bookmark></xbel>",                           // no href
    };
    for (const std::string& text : cases) {
        std::size_t removed = 0;
        EXPECT_EQ(without_bookmarks_in(text, folder_, removed), std::nullopt) << text;
    }

#ifndef _WIN32
    const fs::path xbel = temp_ / "data" / "recently-used.xbel";
    write_file(xbel, cases[2]);
    const TraceCounts counts = remove_desktop_traces(folder_, {});
    EXPECT_EQ(read_file(xbel), cases[2]);
    EXPECT_EQ(counts.unreadable, 1u);
    EXPECT_NE(log_text().find("1 Liste(n) nicht lesbar und unverändert gelassen"), std::string::npos)
        << log_text();
#endif
}

// ------------------------------------------------------------------ thumbnails

#ifndef _WIN32
TEST_F(DesktopTracesTest, ThumbnailsOfTheFolderGoAfterTheMove) {
    const std::vector<fs::path> inside = {folder_ / "Foto 1.jpg",
                                          folder_ / "Unterordner" / "\xC3\x84#b;c.png"};
    const fs::path outside = temp_ / "Anderes" / "Foto 1.jpg";
    for (const fs::path& file : inside) write_file(file, "picture");
    write_file(outside, "picture");

    // Without XDG_CACHE_HOME the cache is ~/.cache/thumbnails.
    const fs::path cache = temp_ / "home" / ".cache" / "thumbnails";
    const std::vector<fs::path> sizes = {cache / "normal", cache / "large",
                                         cache / "fail" / "gnome-thumbnail-factory"};
    std::vector<fs::path> expected_gone, expected_kept;
    for (const fs::path& size : sizes) {
        for (const fs::path& file : inside) expected_gone.push_back(size / glib_thumbnail_name(file));
        expected_kept.push_back(size / glib_thumbnail_name(outside));
    }
    expected_gone.push_back(cache / "xx-large" / glib_thumbnail_name(inside[1]));
    expected_kept.push_back(cache / "normal" / "0123456789abcdef0123456789abcdef.png");
    for (const auto* list : {&expected_gone, &expected_kept})
        for (const fs::path& thumbnail : *list) write_file(thumbnail, "png");

    const fs::path moved = temp_ / "backups" / "2024-03-01";
    fs::create_directories(moved.parent_path());
    fs::rename(folder_, moved);
    const TraceCounts counts = remove_desktop_traces_after_move(folder_, moved);

    for (const fs::path& thumbnail : expected_gone) EXPECT_FALSE(fs::exists(thumbnail)) << thumbnail;
    for (const fs::path& thumbnail : expected_kept) EXPECT_TRUE(fs::exists(thumbnail)) << thumbnail;
    EXPECT_EQ(counts.thumbnails, expected_gone.size());
    EXPECT_EQ(counts.failed, 0u);
    const std::string log = log_text();
    EXPECT_NE(log.find("Spuren des Desktops entfernt: 7 Vorschaubilder"), std::string::npos) << log;
    // Counts only: no document's name.
    EXPECT_EQ(log.find("Foto"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unterordner"), std::string::npos) << log;
}
#endif

// ------------------------------------------------------------------ Windows shortcuts

void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}
std::string wide_z(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) put16(out, unit);
    put16(out, 0);
    return out;
}

// What a shortcut records of its target, to build one from.
struct Shortcut {
    std::string base;             // local base path (ANSI), or the share's name
    std::string suffix;           // common path suffix (ANSI)
    std::u16string wide_base;     // the Unicode forms, written when given
    std::u16string wide_suffix;
    bool id_list = false;         // an ID list before the LinkInfo
    std::string device;           // network: the mapped drive, when there is one
    bool network = false;
};

Shortcut local(std::string base, std::string suffix = {}) {
    Shortcut s;
    s.base = std::move(base);
    s.suffix = std::move(suffix);
    return s;
}
Shortcut on_share(std::string share, std::string suffix, std::string device = {}) {
    Shortcut s = local(std::move(share), std::move(suffix));
    s.device = std::move(device);
    s.network = true;
    return s;
}

// A shortcut laid out as the shell link format has it: header, ID list, LinkInfo, and
// the terminal block of the (empty) extra data.
std::string make_lnk(const Shortcut& s) {
    std::string lnk;
    put32(lnk, 0x4C);
    for (unsigned char b : {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x46})
        lnk += static_cast<char>(b);
    put32(lnk, (s.id_list ? 0x1u : 0u) | 0x2u | 0x80u);  // ID list, LinkInfo, Unicode
    lnk.resize(0x4C, '\0');
    if (s.id_list) {
        put16(lnk, 8);
        put16(lnk, 6);  // one item of six bytes, then the terminator
        lnk += std::string("\x1f\x50\x00\x00", 4);
        put16(lnk, 0);
    }

    const bool unicode = !s.wide_base.empty() || !s.wide_suffix.empty();
    const std::uint32_t header = unicode ? 0x24 : 0x1C;
    std::string body;  // everything after the LinkInfo header
    auto offset = [&] { return static_cast<std::uint32_t>(header + body.size()); };
    std::uint32_t volume = 0, local = 0, network = 0, suffix = 0, wide_local = 0, wide_suffix = 0;
    if (s.network) {
        network = offset();
        std::string link;
        const std::uint32_t name_at = 0x14;
        const std::uint32_t device_at = static_cast<std::uint32_t>(name_at + s.base.size() + 1);
        put32(link, 0);  // size, set below
        put32(link, (s.device.empty() ? 0u : 0x1u) | 0x2u);
        put32(link, name_at);
        put32(link, s.device.empty() ? 0 : device_at);
        put32(link, 0x00020000);  // provider type
        link += s.base + '\0';
        if (!s.device.empty()) link += s.device + '\0';
        const std::uint32_t size = static_cast<std::uint32_t>(link.size());
        for (int i = 0; i < 4; ++i) link[static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
        body += link;
    } else {
        volume = offset();
        put32(body, 0x11);  // VolumeID: size, drive type, serial, label offset, label ""
        put32(body, 3);
        put32(body, 0x12345678);
        put32(body, 0x10);
        body += '\0';
        local = offset();
        body += s.base + '\0';
    }
    suffix = offset();
    body += s.suffix + '\0';
    if (!s.wide_base.empty()) {
        wide_local = offset();
        body += wide_z(s.wide_base);
    }
    if (!s.wide_suffix.empty()) {
        wide_suffix = offset();
        body += wide_z(s.wide_suffix);
    }
    std::string info;
    put32(info, header + static_cast<std::uint32_t>(body.size()));
    put32(info, header);
    put32(info, s.network ? 0x2 : 0x1);
    put32(info, volume);
    put32(info, local);
    put32(info, network);
    put32(info, suffix);
    if (unicode) {
        put32(info, wide_local);
        put32(info, wide_suffix);
    }
    lnk += info + body;
    put32(lnk, 0);
    return lnk;
}

TEST(DesktopTracesShortcut, ReadsTheTargetFromTheLinkInfo) {
    Shortcut after_id_list = local("C:\\Daten\\x.txt");
    after_id_list.id_list = true;
    Shortcut unicode = local("C:\\Daten\\?berweisung.pdf");
    unicode.wide_base = u"C:\\Daten\\\u00DCberweisung \U0001F600.pdf";
    struct Case {
        const char* name;
        Shortcut shortcut;
        std::optional<std::string> target;
    };
    const Case cases[] = {
        {"local", local("C:\\Users\\anna\\Kestrova-Daten\\Brief.docx"),
         "C:\\Users\\anna\\Kestrova-Daten\\Brief.docx"},
        {"after an ID list", after_id_list, "C:\\Daten\\x.txt"},
        {"base and suffix", local("C:\\", "Daten\\x.txt"), "C:\\Daten\\x.txt"},
        {"Unicode forms first", unicode,
         "C:\\Daten\\\xC3\x9C" "berweisung \xF0\x9F\x98\x80.pdf"},
        {"mapped drive", on_share("\\\\server\\share", "Daten\\x.txt", "Z:"),
         "Z:\\Daten\\x.txt"},
        {"share", on_share("\\\\server\\share", "Daten\\x.txt"),
         "\\\\server\\share\\Daten\\x.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(shortcut_target(make_lnk(c.shortcut)), c.target) << c.name;

    // What is no shortcut, or is cut off, names nothing.
    const std::string good = make_lnk(local("C:\\Daten\\x.txt"));
    std::string other_class = good;
    other_class[5] = 'X';
    std::string no_link_info = good;
    no_link_info[0x14] = '\x80';
    std::string long_info = good;
    long_info[0x4C + 1] = '\x7F';  // the LinkInfo claims more than the file holds
    for (const std::string& broken :
         {std::string(), good.substr(0, 0x4C), good.substr(0, 0x60), other_class, no_link_info,
          long_info, std::string(200, 'x')})
        EXPECT_EQ(shortcut_target(broken), std::nullopt);
}

TEST_F(DesktopTracesTest, RecentShortcutsIntoTheFolderGo) {
    const fs::path recent = temp_ / "Recent";
    const fs::path folder = path_from_utf8("C:\\Users\\anna\\Kestrova-Daten");
    struct Entry {
        const char* name;
        std::string bytes;
        bool gone;
    };
    const Entry entries[] = {
        {"Brief.docx.lnk", make_lnk(local("c:\\users\\ANNA\\kestrova-daten\\Brief.docx")), true},
        {"Kestrova-Daten.LNK", make_lnk(local("C:\\Users\\anna\\Kestrova-Daten")), true},
        {"alt.lnk", make_lnk(local("C:\\Users\\anna\\Kestrova-Daten-alt\\x.docx")), false},
        {"other.lnk", make_lnk(local("D:\\Fotos\\x.jpg")), false},
        {"notes.txt", make_lnk(local("C:\\Users\\anna\\Kestrova-Daten\\y.docx")), false},
        {"broken.lnk", "not a shortcut", false},
    };
    for (const Entry& entry : entries) write_file(recent / entry.name, entry.bytes);

    TraceCounts counts;
    desktop_traces::remove_recent_shortcuts(recent, folder, counts);
    for (const Entry& entry : entries) EXPECT_EQ(fs::exists(recent / entry.name), !entry.gone) << entry.name;
    EXPECT_EQ(counts.recent, 2u);
    EXPECT_EQ(counts.failed, 0u);
}

#ifdef _WIN32
// A shortcut saved by the shell itself, found through APPDATA as the lock finds it.
TEST_F(DesktopTracesTest, ShortcutSavedByTheShellIsRead) {
    const fs::path document = folder_ / "Brief M\xC3\xA4rz.docx";
    write_file(document, "text");
    const fs::path appdata = temp_ / "roaming";
    const fs::path recent = appdata / "Microsoft" / "Windows" / "Recent";
    fs::create_directories(recent);
    const fs::path shortcut = recent / "Brief.docx.lnk";

    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IShellLinkW* link = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IShellLinkW, reinterpret_cast<void**>(&link))));
    link->SetPath(document.wstring().c_str());
    IPersistFile* file = nullptr;
    ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
    EXPECT_TRUE(SUCCEEDED(file->Save(shortcut.wstring().c_str(), TRUE)));
    file->Release();
    link->Release();
    CoUninitialize();

    const auto target = shortcut_target(read_file(shortcut));
    ASSERT_TRUE(target.has_value());
    EXPECT_TRUE(desktop_traces::text_lies_in(*target, path_to_utf8(folder_), true)) << *target;

    const std::wstring saved_appdata = _wgetenv(L"APPDATA") ? _wgetenv(L"APPDATA") : L"";
    _wputenv_s(L"APPDATA", appdata.wstring().c_str());
    const TraceCounts counts = remove_desktop_traces(folder_, {document});
    _wputenv_s(L"APPDATA", saved_appdata.c_str());
    EXPECT_FALSE(fs::exists(shortcut));
    EXPECT_EQ(counts.recent, 1u);
}
#endif

// ------------------------------------------------------------------ the indexer mark

TEST_F(DesktopTracesTest, FolderIsMarkedForTheIndexers) {
#ifdef _WIN32
    SetFileAttributesW(folder_.wstring().c_str(), FILE_ATTRIBUTE_HIDDEN);
    mark_folder_for_indexers(folder_);
    const DWORD attributes = GetFileAttributesW(folder_.wstring().c_str());
    // Wine keeps only the hidden and system bits of what SetFileAttributesW is given.
    if (!under_wine()) EXPECT_TRUE(attributes & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
    // Nothing in the folder: the archive holds only the user's files.
    EXPECT_TRUE(fs::is_empty(folder_));
#else
    // Without Tracker there is no one to keep out, and the folder stays as it is.
    mark_folder_for_indexers(folder_);
    EXPECT_TRUE(fs::is_empty(folder_));

    // The bus's second place for services, after one that has none.
    const std::string dirs = (temp_ / "nothing").string() + ":" + (temp_ / "system").string();
    setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
    write_file(temp_ / "system" / "dbus-1" / "services" /
                   "org.freedesktop.Tracker3.Miner.Files.service",
               "[D-BUS Service]\nName=org.freedesktop.Tracker3.Miner.Files\n");
    mark_folder_for_indexers(folder_);
    EXPECT_EQ(read_file(folder_ / ".trackerignore"), "");
    // One the user made stays as it is.
    const fs::path own = temp_ / "own";
    write_file(own / ".trackerignore", "mine");
    mark_folder_for_indexers(own);
    EXPECT_EQ(read_file(own / ".trackerignore"), "mine");
#endif
    EXPECT_EQ(log_text(), "");

    // A folder that cannot be marked is logged, never thrown.
    mark_folder_for_indexers(temp_ / "missing");
    EXPECT_NE(log_text().find("Arbeitsordner konnte nicht von der Desktopsuche ausgenommen werden"),
              std::string::npos)
        << log_text();
}

}  // namespace
}  // namespace kestrova
