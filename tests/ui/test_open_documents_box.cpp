// Documents still open before a lock: the box that names them, its three answers driving
// the real lock (real keyring, real 7-Zip), the close that a session end makes, which
// never asks, and a check that fails, which never holds the lock up.

#include <QApplication>
#include <QCloseEvent>
#include <QChildEvent>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "storage/config.hpp"
#include "storage/password_protection.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/open_documents_box.hpp"
#include "ui/progress_window.hpp"
#include "ui/session_end.hpp"
#include "ui/ui_test_support.hpp"

#ifndef _WIN32
#include "storage/detached_holder.hpp"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrova::test {
namespace {

using ui::OpenDocumentsAnswer;

const char* const PASSWORD = "Schlüssel-2024";

class OpenDocumentsBoxTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ui::seams::set_open_documents_responder([this](const ui::seams::Request& request) {
            box_texts.push_back(request.text);
            EXPECT_EQ(request.parent, window.data());
            const OpenDocumentsAnswer given = answers.empty() ? OpenDocumentsAnswer::cancel : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
            if (before_answer) before_answer();
            return given;
        });
    }

    void TearDown() override {
        ui::seams::set_open_documents_responder(nullptr);
        ui::seams::set_open_documents_check(nullptr);
        WindowTest::TearDown();
    }

    // The window of a run that found its working folder with these documents.
    void open_window_on(const std::vector<std::string>& files) {
        for (const std::string& file : files) write_file(folder() / path_from_utf8(file), "Inhalt " + file);
        documents = folder_tree(folder());
        Config config = default_config();
        config["archive_path"] = path_to_utf8(archive());
        config["working_folder"] = path_to_utf8(folder());
        config["password_dpapi"] = dpapi_encrypt(PASSWORD);
        save_config(config);
        window = new_application();
        window->show();
    }

    // Runs the event loop until the lock that `start` began has ended, or none began.
    void lock_by(const std::function<void()>& start) {
        start();
        ASSERT_TRUE(wait_until(
            [&] {
                run_deferred_deletes();
                return !window || (!lock_running(window) && !window->is_busy());
            },
            60000));
    }

    void click_lock_button() {
        for (auto* button : window->findChildren<QPushButton*>())
            if (button->text().startsWith("Jetzt verschlüsseln")) return button->click();
        FAIL() << "no button \"Jetzt verschlüsseln\"";
    }

    void click_lock() { lock_by([&] { click_lock_button(); }); }

    void expect_locked() {
        EXPECT_TRUE(window.isNull());
        EXPECT_FALSE(fs::exists(folder()));
        const fs::path out = temp_ / "ausgepackt";
        ASSERT_NO_THROW(extract_archive(archive(), out, PASSWORD));
        EXPECT_EQ(folder_tree(out), documents);
    }

    void expect_still_open() {
        ASSERT_FALSE(window.isNull());
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->is_busy());
        EXPECT_EQ(folder_tree(folder()), documents);
        EXPECT_FALSE(fs::exists(archive()));
    }

    std::map<std::string, std::string> documents;
    std::vector<OpenDocumentsAnswer> answers;
    std::function<void()> before_answer;
    std::vector<QString> box_texts;
};

const QString CONSEQUENCE =
    "\n\nWas danach noch darin gespeichert wird, kommt nicht mehr ins Archiv, sondern nur in "
    "das unverschlüsselte Backup. Bitte speichern und schließen Sie die Dokumente und prüfen Sie "
    "dann erneut.";

#ifndef _WIN32
// A real second program holds a document: "Abbrechen" leaves the folder open and usable;
// the next lock asks again, and "Erneut prüfen" once the holder has ended locks.
TEST_F(OpenDocumentsBoxTest, CancelKeepsTheFolderOpenAndCheckingAgainLocksOnceTheHolderHasEnded) {
    open_window_on({"Akten/Kündigung.docx", "frei.txt"});
    DetachedHolder holder(folder() / path_from_utf8("Akten/Kündigung.docx"), 4s);

    answers = {OpenDocumentsAnswer::cancel};
    click_lock();
    ASSERT_EQ(box_texts.size(), 1u);
    EXPECT_EQ(box_texts[0], "Noch geöffnet: " + QDir::toNativeSeparators("Akten/Kündigung.docx") +
                                " (hold_open)" + CONSEQUENCE);
    expect_still_open();
    EXPECT_TRUE(asked.empty());

    answers = {OpenDocumentsAnswer::check_again};
    before_answer = [&] { ASSERT_TRUE(holder.wait_until_ended()); };
    click_lock();
    EXPECT_EQ(box_texts.size(), 2u);
    expect_locked();
    EXPECT_TRUE(asked.empty());
}
#endif

// An owner file marks its document open: "Trotzdem verschlüsseln" locks, and the log says
// which documents were still open.
TEST_F(OpenDocumentsBoxTest, LockingAnywayLocksAndLogsTheOpenDocuments) {
    open_window_on({"Brief.odt", ".~lock.Brief.odt#", "Ablage/Tabelle.xlsx", "Ablage/~$Tabelle.xlsx"});
    answers = {OpenDocumentsAnswer::lock_anyway};
    click_lock();
    ASSERT_EQ(box_texts.size(), 1u);
    EXPECT_EQ(box_texts[0], "Noch geöffnet: " + QDir::toNativeSeparators("Ablage/Tabelle.xlsx") +
                                " (Microsoft Office)\nBrief.odt (LibreOffice)" + CONSEQUENCE);
    expect_locked();
    EXPECT_NE(log_text().find("Trotz geöffneter Dokumente verschlüsselt: " +
                              path_to_utf8(fs::path("Ablage") / "Tabelle.xlsx") +
                              " (Microsoft Office), Brief.odt (LibreOffice)"),
              std::string::npos)
        << log_text();
}

// The window's close button (a spontaneous close, as the window system sends it) asks; the
// close that a session end makes (QWidget::close) never does, and locks.
TEST_F(OpenDocumentsBoxTest, TheCloseButtonAsksASessionEndDoesNot) {
    open_window_on({"Brief.odt", ".~lock.Brief.odt#"});
    answers = {OpenDocumentsAnswer::cancel};
    lock_by([&] {
        QCloseEvent close;
        QSpontaneKeyEvent::setSpontaneous(&close);
        QApplication::instance()->notify(window->windowHandle(), &close);
    });
    EXPECT_EQ(box_texts.size(), 1u);
    expect_still_open();
    ASSERT_FALSE(window.isNull());

    auto* session_end = window->findChild<ui::SessionEnd*>();
    ASSERT_NE(session_end, nullptr);
    EXPECT_TRUE(session_end->lock_and_wait());
    run_deferred_deletes();
    EXPECT_EQ(box_texts.size(), 1u);
    expect_locked();
}

// The progress windows shown as children of the watched window.
struct ProgressWindowsSeen : QObject {
    std::set<QObject*> windows;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildPolished) {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (qobject_cast<ui::ProgressWindow*>(child)) windows.insert(child);
        }
        return false;
    }
};

// A session end while the box is open locks; the answer that comes after it changes
// nothing, and no second lock starts on the folder that is gone.
TEST_F(OpenDocumentsBoxTest, ASessionEndWhileTheBoxIsOpenLocksAndTheLateAnswerChangesNothing) {
    open_window_on({"Brief.odt", ".~lock.Brief.odt#"});
    auto* session_end = window->findChild<ui::SessionEnd*>();
    ASSERT_NE(session_end, nullptr);
    answers = {OpenDocumentsAnswer::lock_anyway};
    bool locked = false;
    before_answer = [&] { locked = session_end->lock_and_wait(); };
    // Each lock shows its progress window, which goes when the lock has ended.
    ProgressWindowsSeen seen;
    window->installEventFilter(&seen);
    lock_by([&] { click_lock_button(); });
    EXPECT_TRUE(locked);
    EXPECT_EQ(seen.windows.size(), 1u);
    EXPECT_EQ(box_texts.size(), 1u);
    EXPECT_TRUE(asked.empty());
    expect_locked();
}

TEST_F(OpenDocumentsBoxTest, ACheckThatFailsDoesNotHoldUpTheLock) {
    open_window_on({"Brief.odt", ".~lock.Brief.odt#"});
    ui::seams::set_open_documents_check([](const fs::path&) -> std::vector<OpenDocument> {
        throw Error("Der Prüfer ist ausgefallen");
    });
    click_lock();
    EXPECT_TRUE(box_texts.empty());
    expect_locked();
    EXPECT_NE(log_text().find("Prüfung auf geöffnete Dokumente fehlgeschlagen: Der Prüfer ist ausgefallen"),
              std::string::npos)
        << log_text();
}

// Many documents: the first eight are named, the rest counted; a long path keeps its end.
TEST(OpenDocumentsText, NamesTheFirstDocumentsAndCountsTheRest) {
    std::vector<OpenDocument> documents;
    const std::string deep = std::string(100, 'a') + "/Ende.docx";
    documents.push_back({path_from_utf8(deep), "soffice.bin"});
    for (int i = 1; i < 12; ++i) documents.push_back({path_from_utf8("D" + std::to_string(i) + ".txt"), "vim"});

    const QStringList lines = ui::open_documents_text(documents).split('\n');
    ASSERT_EQ(lines.size(), 11);
    const QString shown = lines[0].section(' ', 2);
    EXPECT_TRUE(lines[0].startsWith("Noch geöffnet: aaaa")) << lines[0].toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QDir::toNativeSeparators("aaaa/Ende.docx") + " (soffice.bin)"))
        << shown.toStdString();
    EXPECT_LE(shown.size(), 70 + 14);
    EXPECT_EQ(lines.mid(1, 8), (QStringList{"D1.txt (vim)", "D2.txt (vim)", "D3.txt (vim)", "D4.txt (vim)",
                                            "D5.txt (vim)", "D6.txt (vim)", "D7.txt (vim)",
                                            "… und 4 weitere"}));
    EXPECT_EQ(QStringList(lines.mid(9)).join('\n'), CONSEQUENCE.mid(1));
}

// The real box: its title, its three buttons, and what each of them (and Escape) answers.
class OpenDocumentsRealBoxTest : public UiTest {};

TEST_F(OpenDocumentsRealBoxTest, EachButtonGivesItsAnswer) {
    ui::seams::set_open_documents_responder(nullptr);
    QWidget parent;
    parent.show();
    const std::vector<std::pair<QString, OpenDocumentsAnswer>> cases = {
        {"Erneut prüfen", OpenDocumentsAnswer::check_again},
        {"Trotzdem verschlüsseln", OpenDocumentsAnswer::lock_anyway},
        {"Abbrechen", OpenDocumentsAnswer::cancel},
        {"Escape", OpenDocumentsAnswer::cancel}};
    for (const auto& [button_text, expected] : cases) {
        SCOPED_TRACE(button_text.toStdString());
        QStringList buttons;
        QString title, shown, default_button;
        ModalDriver driver([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            shown = box->text();
            default_button = box->defaultButton() ? box->defaultButton()->text() : QString();
            QAbstractButton* chosen = nullptr;
            for (QAbstractButton* button : box->buttons()) {
                buttons << button->text();
                if (button->text() == button_text) chosen = button;
            }
            if (chosen)
                chosen->click();
            else
                QTest::keyClick(box, Qt::Key_Escape);
        });
        EXPECT_EQ(ui::ask_about_open_documents(&parent, "Noch geöffnet: Brief.odt (LibreOffice)"), expected);
        EXPECT_EQ(title, "Kestrova");
        EXPECT_EQ(shown, "Noch geöffnet: Brief.odt (LibreOffice)");
        EXPECT_EQ(default_button, "Erneut prüfen");
        buttons.sort();
        EXPECT_EQ(buttons, (QStringList{"Abbrechen", "Erneut prüfen", "Trotzdem verschlüsseln"}));
    }
}

}  // namespace
}  // namespace kestrova::test
