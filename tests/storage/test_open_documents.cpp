// Documents still open before a lock: office owner files, and (POSIX) a real second
// program that holds a file open, seen through /proc.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/app_folders.hpp"
#include "fake_archiver.hpp"
#include "storage/open_documents.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include "detached_holder.hpp"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrova::test {

namespace {

using Found = std::vector<std::pair<std::string, std::string>>;

// Relative paths in '/' form with their programs, for comparing.
Found found_in(const fs::path& folder, std::chrono::milliseconds limit = OPEN_DOCUMENTS_TIME_LIMIT) {
    Found found;
    for (const OpenDocument& document : find_open_documents(folder, limit))
        found.emplace_back(path_to_utf8(document.relative.generic_string()), document.program);
    return found;
}

class OpenDocumentsTest : public DataFolderTest {
protected:
    fs::path folder() const { return temp_ / "Arbeit"; }
    std::string log() const {
        return fs::exists(LOG_FILE()) ? read_file(LOG_FILE()) : std::string();
    }
};

TEST_F(OpenDocumentsTest, OfficeOwnerFilesMarkTheirDocumentAndAreNoDocumentsThemselves) {
    for (const char* name :
         {"Brief.odt", ".~lock.Brief.odt#",            // LibreOffice
          "Kündigung.docx", "~$ndigung.docx",          // Word, the name shortened
          "Tabelle.xlsx", "~$Tabelle.xlsx",            // Excel, the whole name
          ".~lock.gelöscht.odt#",                      // its document is gone
          "Vertrag-mit-langem-Namen.docx", "~$-Namen.docx",  // too short a rest for this one
          "Plan.ods", "Ablage/Plan.ods", "Ablage/.~lock.Plan.ods#", "frei.txt"})
        write_file(folder() / path_from_utf8(name), "x");

    EXPECT_EQ(found_in(folder()), (Found{{"Ablage/Plan.ods", "LibreOffice"},
                                         {"Brief.odt", "LibreOffice"},
                                         {"Kündigung.docx", "Microsoft Office"},
                                         {"Tabelle.xlsx", "Microsoft Office"}}));
}

TEST_F(OpenDocumentsTest, AFolderThatCannotBeListedIsAnError) {
    EXPECT_THROW(find_open_documents(folder() / "fehlt"), Error);
}

#ifndef _WIN32
// The system's view: another program's open file is named with the program, also when
// the folder is reached through a link; our own open files and those of our children,
// files outside the folder with a name that starts like it, and owner files do not count.
TEST_F(OpenDocumentsTest, AFileHeldByAnotherProgramIsFoundUntilThatProgramEnds) {
    const fs::path held = folder() / path_from_utf8("Akten/Kündigung.docx");
    for (const fs::path& file : {held, folder() / "eigenes.txt", folder() / "Kind.txt",
                                 folder() / ".~lock.Brief.odt#", temp_ / "Arbeit-alt" / "x.txt"})
        write_file(file, "x");
    fs::create_directory_symlink(folder(), temp_ / "Verknüpfung");

    DetachedHolder holder(held, 3s);
    DetachedHolder owner_file_holder(folder() / ".~lock.Brief.odt#", 20s);
    DetachedHolder outside(temp_ / "Arbeit-alt" / "x.txt", 20s);
    std::ifstream own(folder() / "eigenes.txt");
    ASSERT_TRUE(own);
    std::thread child([&] {
        run_process(test_program("hold_open"), {path_to_utf8(folder() / "Kind.txt"), "3000"});
    });
    while (!fs::exists(folder() / "Kind.txt.held")) std::this_thread::sleep_for(5ms);

    const Found expected{{"Akten/Kündigung.docx", "hold_open"}};
    EXPECT_EQ(found_in(folder()), expected);
    EXPECT_EQ(found_in(temp_ / "Verknüpfung"), expected);

    ASSERT_TRUE(holder.wait_until_ended());
    EXPECT_EQ(found_in(folder()), Found{});
    child.join();
}

// Past its time the scan stops, says so in the log and gives what it has: here the owner
// file, not the held file that it had no time to find.
TEST_F(OpenDocumentsTest, AScanOutOfTimeStopsWithWhatItHasAndSaysSo) {
    write_file(folder() / "gehalten.txt", "x");
    write_file(folder() / "Brief.odt", "x");
    write_file(folder() / ".~lock.Brief.odt#", "x");
    DetachedHolder holder(folder() / "gehalten.txt", 20s);
    ASSERT_EQ(found_in(folder()).size(), 2u);

    EXPECT_EQ(found_in(folder(), 0ms), (Found{{"Brief.odt", "LibreOffice"}}));
    EXPECT_NE(log().find("Prüfung auf geöffnete Dokumente unvollständig: /proc nach 0 Prozessen "
                         "abgebrochen"),
              std::string::npos)
        << log();
}
#endif

}  // namespace

}  // namespace kestrova::test
