// The main window: how it is built, its status display, its paths and its actions.

#include <QApplication>
#include <QLayout>
#include <QPushButton>
#include <QScreen>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/app_folders.hpp"
#include "storage/config.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"
#include "ui/application.hpp"
#include "ui/ui_test_support.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::Application;

// Collects the texts in the order in which findChildren walks the object tree, so comparing the
// whole list also catches an extra, missing or reordered button.
QStringList button_texts(QWidget* window) {
    QStringList texts;
    for (auto* button : window->findChildren<QPushButton*>()) texts << button->text();
    return texts;
}

QPushButton* button_titled(QWidget* window, const QString& title) {
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->text().section(QLatin1Char('\n'), 0, 0) == title) return button;
    return nullptr;
}

#ifdef _WIN32
const QString FILE_MANAGER = "Explorer";
#else
const QString FILE_MANAGER = "Dateimanager";
#endif
const QString OPEN_FOLDER = "Ordner im " + FILE_MANAGER + " öffnen";

// Each test owns its windows through unique_ptr. Where paths matter, the configuration is saved
// before the window is built, then the window is driven by its methods or button clicks. The
// fixture's lists asked and opened_folders_ tell which boxes and folders were requested.
class MainWindowTest : public UiTest {};

TEST_F(MainWindowTest, IsBuiltHiddenWithTheGivenSizesTextsAndPictures) {
    std::unique_ptr<Application> window(new_application());

    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Kestrova");
    // As far as the screen has room (the offscreen one of the tests is 800 × 800).
    const QSize room = window->screen()->availableGeometry().size();
    EXPECT_EQ(window->size(), QSize(1180, 720).boundedTo(room));
    EXPECT_EQ(window->minimumSize(), QSize(1040, 650).boundedTo(room));
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_EQ(label_named(window.get(), "logo")->pixmap().size(), QSize(590, 670));
    EXPECT_EQ(label_named(window.get(), "status_title")->text(), "Status: wird geprüft");
    EXPECT_EQ(label_named(window.get(), "status_text")->text(), "Bitte einen Moment …");
    EXPECT_EQ(label_named(window.get(), "path_label")->text(), "");
    EXPECT_EQ(label_named(window.get(), "status_title")->font().pixelSize(), 18);
    EXPECT_TRUE(label_named(window.get(), "status_title")->font().bold());

    const QStringList expected{
        OPEN_FOLDER + "\nDen entschlüsselten Arbeitsordner anzeigen",
        "Jetzt verschlüsseln\nOrdner sichern und Kestrova schließen",
        "Einstellungen\nSpeicherorte, Passwort und Backups ändern",
        "Backups\nGesicherte Arbeitsordner öffnen oder wiederherstellen",
    };
    EXPECT_EQ(button_texts(window.get()), expected);
    for (auto* button : window->findChildren<QPushButton*>()) {
        EXPECT_EQ(button->height(), 72);
        EXPECT_EQ(button->font().pixelSize(), 15);
    }

    QStringList labels;
    for (auto* label : window->findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains("Version 1.1.0"));
    EXPECT_TRUE(labels.contains("Ihre Daten werden sicher verschlüsselt und geschützt.\n"
                                "Einfach. Sicher. Kestrova."));
}

TEST_F(MainWindowTest, HalvesStayEquallyWideAndTheWindowNoSmallerThanItsMinimum) {
    std::unique_ptr<Application> window(new_application());
    window->show();
    QLayout* grid = window->centralWidget()->layout();
    ASSERT_EQ(grid->count(), 2);

    struct Case {
        QSize requested;
        QSize expected;
    };
    const QSize room = window->screen()->availableGeometry().size().shrunkBy(
        QMargins(window->geometry().left() - window->frameGeometry().left(),
                 window->geometry().top() - window->frameGeometry().top(),
                 window->frameGeometry().right() - window->geometry().right(),
                 window->frameGeometry().bottom() - window->geometry().bottom()));
    for (const Case& c : {Case{{1180, 720}, {1180, 720}}, Case{{1600, 900}, {1600, 900}},
                          Case{{1041, 700}, {1041, 700}}, Case{{700, 400}, QSize(1040, 650).boundedTo(room)}}) {
        window->resize(c.requested);
        wait_until([&] { return window->size() == c.expected; }, 2000);
        window->centralWidget()->layout()->activate();
        EXPECT_EQ(window->size(), c.expected);
        const int left = grid->itemAt(0)->widget()->width();
        const int right = grid->itemAt(1)->widget()->width();
        EXPECT_LE(std::abs(left - right), 1) << c.requested.width() << ": " << left << " / " << right;
        EXPECT_EQ(left + right, c.expected.width());
    }
}

// A 1366 × 768 laptop at 125 % has 1093 × 614 units: the whole window, frame and all,
// stays on it at its first size and at its smallest. The Qt of a test program has one
// screen for its whole run, so the test runs itself as a child on that screen.
TEST(MainWindowOnASmallScreen, FitsALaptopAt125Percent) {
    TempDir temp;
    write_file(temp / "screen.json",
               R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 768,)"
               R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
#ifdef _WIN32
    const fs::path program = executable_directory() / "ui_tests.exe";
#else
    const fs::path program = executable_directory() / "ui_tests";
#endif
    const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
    qputenv("QT_SCALE_FACTOR", "1.25");
    // Qt splits the platform's options at ':', which would cut a Windows path at its drive:
    // the file is named relative to the child's working folder.
    const ProcessResult child =
        run_process(program, {"-platform", "offscreen:configfile=screen.json",
                              "--gtest_filter=MainWindowTest.DISABLED_OnTheSmallScreen",
                              "--gtest_also_run_disabled_tests"},
                    temp.path());
    qputenv("QT_SCALE_FACTOR", scale);
    EXPECT_EQ(child.exit_code, 0) << child.standard_output;
    EXPECT_NE(child.standard_output.find("[  PASSED  ] 1 test."), std::string::npos) << child.standard_output;
}

// The child's part of the test above; on any other screen it proves nothing.
TEST_F(MainWindowTest, DISABLED_OnTheSmallScreen) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_EQ(screen->availableGeometry().size(), QSize(1093, 614));
    ASSERT_DOUBLE_EQ(screen->devicePixelRatio(), 1.25);
    std::unique_ptr<Application> window(new_application());
    window->show();
    QApplication::processEvents();
    const QRect room = screen->availableGeometry();
    EXPECT_LE(window->frameGeometry().width(), room.width());
    EXPECT_LE(window->frameGeometry().height(), room.height());
    window->resize(1, 1);
    QApplication::processEvents();
    EXPECT_LE(window->frameGeometry().width(), room.width());
    EXPECT_LE(window->frameGeometry().height(), room.height());
    // Still as large as the screen allows.
    EXPECT_GE(window->frameGeometry().height(), room.height() - 8);
}

TEST_F(MainWindowTest, StatusWordsChooseTitleAndColour) {
    std::unique_ptr<Application> window(new_application());
    // The title and the colour treat the state differently. "FEHLER" becomes "Fehler" in the
    // title, first letter large and the rest small, but the colour is chosen by the word as
    // passed, so it stays white.
    struct Case {
        QString state;
        QString title;
        QString colour;
    };
    for (const Case& c : {
             Case{"entschlüsselt", "Status: Entschlüsselt", "#4bd66b"},
             Case{"verschlüsselt", "Status: Verschlüsselt", "#31a6ff"},
             Case{"fehler", "Status: Fehler", "#ff6670"},
             // Matched exactly, in lower case: anything else is white.
             Case{"Fehler", "Status: Fehler", "#ffffff"},
             Case{"FEHLER", "Status: Fehler", "#ffffff"},
             Case{"unbekannt", "Status: Unbekannt", "#ffffff"},
         }) {
        window->set_status(c.state, "Einzelheiten zu " + c.state);
        EXPECT_EQ(label_named(window.get(), "status_title")->text(), c.title);
        // name() returns lower-case #rrggbb, so the expected colours must be written that way too.
        EXPECT_EQ(label_named(window.get(), "status_title")->palette().color(QPalette::WindowText).name(), c.colour)
            << c.state.toStdString();
        EXPECT_EQ(label_named(window.get(), "status_text")->text(), "Einzelheiten zu " + c.state);
    }
}

TEST_F(MainWindowTest, PathLabelShowsBothConfiguredPaths) {
    Config config = default_config();
    config["archive_path"] = "/daten/Tresör.7z";
    config["working_folder"] = "/daten/Arbeit";
    // The test hands the window no paths itself: they reach it through the saved configuration, so
    // saving comes before update_paths(). The ö checks that UTF-8 survives the way there and back.
    save_config(config);
    std::unique_ptr<Application> window(new_application());
    window->update_paths();
    EXPECT_EQ(label_named(window.get(), "path_label")->text(), "Archiv: /daten/Tresör.7z\nArbeitsordner: /daten/Arbeit");
}

// A path too long for the column is shortened in the middle, so its own name stays in
// view at any width; the tooltip holds both paths whole.
TEST_F(MainWindowTest, LongPathsAreShortenedInTheMiddleAndWholeInTheTooltip) {
    const QString archive = "/home/anna/Dokumente/Verträge und Rechnungen/2024/Steuerunterlagen/"
                            "Belege der Nebenkostenabrechnung/Tresor-Steuer-2024.7z";
    const QString folder = "/home/anna/Dokumente/Verträge und Rechnungen/2024/Steuerunterlagen/"
                           "Belege der Nebenkostenabrechnung/Kestrova-Arbeitsordner-Steuer";
    Config config = default_config();
    config["archive_path"] = archive.toStdString();
    config["working_folder"] = folder.toStdString();
    save_config(config);
    std::unique_ptr<Application> window(new_application());
    window->show();
    window->update_paths();
    auto* label = window->findChild<ui::PathLabel*>("path_label");
    ASSERT_NE(label, nullptr);
    const QString whole = "Archiv: " + archive + "\nArbeitsordner: " + folder;
    EXPECT_EQ(label->toolTip(), whole);
    EXPECT_EQ(label->text(), whole);

    int shown_before = 0;
    for (const QSize size : {QSize(1040, 650), QSize(1180, 720), QSize(1600, 900)}) {
        window->resize(size);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
        SCOPED_TRACE(std::to_string(size.width()) + " wide");
        const QStringList lines = label->shown_lines();
        ASSERT_EQ(lines.size(), 2);
        // Label, the path's start and its last component whole, wherever the column has room
        // for them (the fonts that a platform brings decide that).
        const int room = label->contentsRect().width() - 2 * label->margin();
        const std::pair<QString, QString> parts[] = {{"Archiv: ", "/Tresor-Steuer-2024.7z"},
                                                     {"Arbeitsordner: ", "/Kestrova-Arbeitsordner-Steuer"}};
        for (int i = 0; i < 2; ++i) {
            const auto& [start, end] = parts[i];
            if (label->fontMetrics().horizontalAdvance(start + "/h" + QChar(0x2026) + end) > room) continue;
            EXPECT_TRUE(lines[i].startsWith(start + "/")) << lines[i].toStdString();
            EXPECT_TRUE(lines[i].endsWith(end)) << lines[i].toStdString();
        }
        for (const QString& line : lines) {
            EXPECT_TRUE(line.contains(QChar(0x2026))) << line.toStdString();
            EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->contentsRect().width());
        }
        // The label spans the column, inside the window.
        EXPECT_LE(label->mapTo(window.get(), QPoint(label->width(), 0)).x(), window->width());
        // A wider window shows more of each path.
        EXPECT_GT(lines[1].size(), shown_before);
        shown_before = static_cast<int>(lines[1].size());
    }

    // Paths that fit are shown whole. Which fit is the fonts' matter: on the tests' 800-pixel
    // screen the column is some 290 pixels wide, and where Qt finds no font at all (offscreen
    // under Wine) every letter is 13 pixels wide.
    config["archive_path"] = "/d/Tresor.7z";
    config["working_folder"] = "/d/Arbeit";
    save_config(config);
    std::unique_ptr<Application> short_paths(new_application());
    short_paths->show();
    short_paths->update_paths();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
    auto* short_label = short_paths->findChild<ui::PathLabel*>("path_label");
    const int room = short_label->contentsRect().width() - 2 * short_label->margin();
    const QStringList short_lines{"Archiv: /d/Tresor.7z", "Arbeitsordner: /d/Arbeit"};
    const QStringList shown = short_label->shown_lines();
    ASSERT_EQ(shown.size(), 2);
    ASSERT_LE(short_label->fontMetrics().horizontalAdvance(short_lines[0]), room)
        << "not even the archive's line fits: the test would show nothing";
    for (int i = 0; i < 2; ++i) {
        if (short_label->fontMetrics().horizontalAdvance(short_lines[i]) <= room)
            EXPECT_EQ(shown[i], short_lines[i]) << room;
        else
            EXPECT_TRUE(shown[i].contains(QChar(0x2026))) << shown[i].toStdString();
    }
}

TEST_F(MainWindowTest, OpenFolderButtonCreatesAMissingFolderAndShowsIt) {
    const fs::path folder = temp_ / "nicht da" / "Arbeit";
    Config config = default_config();
    config["working_folder"] = path_to_utf8(folder);
    save_config(config);
    std::unique_ptr<Application> window(new_application());

    button_titled(window.get(), OPEN_FOLDER)->click();

    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(opened_folders_, std::vector<fs::path>{folder});
}

#ifndef _WIN32
// The real launcher, found on PATH, answers that no file manager took the folder: the
// user is told so, with the folder to open by hand.
TEST_F(MainWindowTest, OpenFolderButtonSaysWhenNoFileManagerTakesTheFolder) {
    const fs::path folder = temp_ / "Arbeit";
    Config config = default_config();
    config["working_folder"] = path_to_utf8(folder);
    save_config(config);
    write_file(temp_ / "bin" / "xdg-open", "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n");
    fs::permissions(temp_ / "bin" / "xdg-open", fs::perms::owner_all);
    const QByteArray old_path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(path_to_utf8(temp_ / "bin")) + ":" + old_path);
    seams::set_folder_opener(nullptr);
    std::unique_ptr<Application> window(new_application());

    button_titled(window.get(), OPEN_FOLDER)->click();
    qputenv("PATH", old_path);

    EXPECT_TRUE(fs::is_directory(folder));
    // The launcher's answer comes while the window goes on answering.
    EXPECT_TRUE(wait_until([&] { return !asked.empty(); }));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, ui::seams::Kind::Error);
    EXPECT_EQ(asked[0].parent, window.get());
    const QString text = asked[0].text;
    EXPECT_TRUE(text.startsWith("Der Arbeitsordner konnte nicht im Dateimanager geöffnet werden:\n\n" +
                                QString::fromStdString(path_to_utf8(folder)) + "\n\n"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("Exit 3")) << text.toStdString();
    EXPECT_TRUE(text.contains("no method available")) << text.toStdString();
}
#endif

TEST_F(MainWindowTest, AnErrorInAnActionIsLoggedAndShowsNothing) {
    // A folder below a plain file cannot be created.
    write_file(temp_ / "datei", "x");
    Config config = default_config();
    config["working_folder"] = path_to_utf8(temp_ / "datei" / "Arbeit");
    save_config(config);
    std::unique_ptr<Application> window(new_application());

    button_titled(window.get(), OPEN_FOLDER)->click();

    EXPECT_TRUE(opened_folders_.empty());
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(label_named(window.get(), "status_title")->text(), "Status: wird geprüft");
    const std::string log = log_text();
    EXPECT_NE(log.find(" | Aktion abgebrochen: "), std::string::npos) << log;
    EXPECT_NE(log.find("datei"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrova::test
