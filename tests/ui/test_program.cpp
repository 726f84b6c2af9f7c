// Errors while the program starts: shown in an error box titled with the program's name
// (a GUI program on Windows has no visible standard error), logged where the log can be
// written, and the program ends with a non-zero code.

#include <QApplication>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>

#include "storage/app_folders.hpp"
#include "storage/instance_lock.hpp"
#include "system/file_lock.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/program.hpp"
#include "ui/single_instance.hpp"
#include "ui/ui_test_support.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::seams::Kind;

const QString START_FAILED = "Kestrova konnte nicht gestartet werden.\n\n";

class ProgramStartTest : public UiTest {
protected:
    void TearDown() override {
        seams::set_resource_base(std::nullopt);
        UiTest::TearDown();
    }
};

TEST_F(ProgramStartTest, AMissingPanelPictureIsShownAndLogged) {
    // A resource base with the icon but without the panel picture.
    const fs::path resources = temp_ / "resources";
    fs::create_directories(resources / "assets");
    fs::copy_file(executable_directory() / "assets" / "app_icon.ico", resources / "assets" / "app_icon.ico");
    seams::set_resource_base(resources);

    EXPECT_EQ(ui::open_main_window(), nullptr);

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, Kind::Error);
    EXPECT_EQ(asked[0].parent, nullptr);
    EXPECT_TRUE(asked[0].text.startsWith(START_FAILED)) << asked[0].text.toStdString();
    const std::string reason = asked[0].text.mid(START_FAILED.size()).toStdString();
    EXPECT_NE(reason.find("logo_panel.jpg"), std::string::npos) << reason;
    EXPECT_NE(log_text().find(" | Start fehlgeschlagen: " + reason), std::string::npos) << log_text();
}

TEST_F(ProgramStartTest, ADataFolderThatCannotBeMadeEndsTheProgramWithABox) {
    // The data folder's place is taken by a file: nothing can be written there, the log
    // neither.
    write_file(temp_ / "belegt", "eine Datei");
    seams::set_appdata(temp_ / "belegt" / "Kestrova");

    EXPECT_NE(ui::run_program(), 0);
    EXPECT_EQ(ui::open_main_window(), nullptr);

    const auto errors = texts_of(Kind::Error);
    ASSERT_EQ(errors.size(), 2u);
    for (const QString& error : errors) {
        EXPECT_TRUE(error.startsWith(START_FAILED)) << error.toStdString();
        EXPECT_GT(error.size(), START_FAILED.size());
    }
    for (const auto& request : asked) EXPECT_EQ(request.parent, nullptr);
    EXPECT_TRUE(fs::is_regular_file(temp_ / "belegt"));
}

// A second start while a copy runs: it says so and ends, and the running copy's window
// comes to the front. The lock is held through a handle of its own, which stands for
// the other copy; its window (here, with its watch on the request) lives in this process.
TEST_F(ProgramStartTest, ASecondStartBringsTheRunningWindowForwardAndEnds) {
    fs::create_directories(appdata());
    const auto other_copy = FileLock::try_lock(appdata() / "kestrova.lock");
    ASSERT_NE(other_copy, nullptr);
    ui::ComeForward running;
    std::unique_ptr<ui::Application> running_window(new_application());
    running_window->show();
    // Another program has the focus.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == &elsewhere; }));

    EXPECT_EQ(ui::run_program(), 1);

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, Kind::Error);
    EXPECT_EQ(asked[0].text, "Kestrova läuft bereits.");
    EXPECT_EQ(asked[0].parent, nullptr);
    EXPECT_TRUE(wait_until([&] { return QApplication::activeWindow() == running_window.get(); }));
    // The request is used up.
    EXPECT_EQ(fs::file_size(come_forward_file()), 0u);
}

}  // namespace
}  // namespace kestrova::test
