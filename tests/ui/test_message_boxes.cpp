// The real message boxes and choosers (no responder): title, parent, German buttons,
// and which answer each way of closing gives.

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QtTest/QTest>

#include <filesystem>
#include <memory>

#include "system/path_text.hpp"
#include "ui/message_boxes.hpp"
#include "ui/theme.hpp"
#include "ui/ui_test_support.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::Answer;

// Each test gets its own parent widget, which is never shown. It is there so that the tests can
// check which window a box or chooser belongs to.
class MessageBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With no responder set, the calls below open real modal widgets, which a ModalDriver then
        // has to close.
        ui::seams::set_responder(nullptr);
        // Runs before the first widget is built, so the parent and every box are created in the
        // prepared application.
        ui::theme::prepare_application();
        parent = std::make_unique<QWidget>();
    }

    std::unique_ptr<QWidget> parent;
};

// Qt marks a shortcut letter with an ampersand, so "&Ja" is read as "Ja". Sorting makes the result
// independent of the platform's button order; expected lists must therefore be alphabetical.
QStringList button_texts(QMessageBox* box) {
    QStringList texts;
    for (auto* button : box->buttons()) texts << button->text().remove(QLatin1Char('&'));
    texts.sort();
    return texts;
}

TEST_F(MessageBoxTest, QuestionsShowGermanButtonsAndMapEveryWayOfClosing) {
    struct Case {
        const char* name;
        // Chooses the function under test as well as the button list expected from it.
        bool three_buttons;
        std::function<void(QMessageBox*)> act;
        Answer expected;
    };
    // The returned lambda holds its own copy of the button, because it is called long after this
    // call has ended.
    const auto press = [](QMessageBox::StandardButton which) {
        return [which](QMessageBox* box) { box->button(which)->click(); };
    };
    // Escape has no button of its own: it must give Cancel where that is offered and No where only
    // Ja and Nein are.
    const auto escape = [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); };
    const std::vector<Case> cases{
        {"Ja", true, press(QMessageBox::Yes), Answer::Yes},
        {"Nein", true, press(QMessageBox::No), Answer::No},
        {"Abbrechen", true, press(QMessageBox::Cancel), Answer::Cancel},
        {"Escape, three buttons", true, escape, Answer::Cancel},
        {"Ja, two buttons", false, press(QMessageBox::Yes), Answer::Yes},
        {"Nein, two buttons", false, press(QMessageBox::No), Answer::No},
        {"Escape, two buttons", false, escape, Answer::No},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled while the box is open and checked after it has closed. If the callback never ran
        // they would stay empty and the checks below would fail.
        QStringList seen_buttons;
        QString seen_title;
        QWidget* seen_parent = nullptr;
        // The driver must exist before the question is asked, since that call blocks until the
        // callback has closed the box.
        ModalDriver driver([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // A failed ASSERT leaves only this lambda, not the whole test.
            ASSERT_NE(box, nullptr);
            seen_buttons = button_texts(box);
            seen_title = box->windowTitle();
            seen_parent = box->parentWidget();
            EXPECT_EQ(box->text(), "Frage?");
            // Comes last because it closes the box; everything to be read from the box is read
            // before.
            c.act(box);
        });
        // The two-button question returns a bool. Turning it into an Answer lets both kinds share
        // one expectation; false stands for Nein and for Escape alike.
        const Answer answer = c.three_buttons
                                  ? ui::ask_yes_no_cancel(parent.get(), "Frage?")
                                  : (ui::ask_yes_no(parent.get(), "Frage?") ? Answer::Yes : Answer::No);
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(seen_title, "Kestrova");
        EXPECT_EQ(seen_parent, parent.get());
        const QStringList expected_buttons =
            c.three_buttons ? QStringList{"Abbrechen", "Ja", "Nein"} : QStringList{"Ja", "Nein"};
        EXPECT_EQ(seen_buttons, expected_buttons);
    }
}

TEST_F(MessageBoxTest, ErrorAndInformationBoxesWaitForTheirButton) {
    for (const bool error : {true, false}) {
        // NoIcon is expected in neither round, so a callback that never ran cannot pass for a
        // correct icon.
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title;
        ModalDriver driver([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            icon = box->icon();
            title = box->windowTitle();
            EXPECT_EQ(box->text(), "Zeile 1\n\nZeile 2");
            // A short text is shown whole and gets no details, the counterpart to the long texts
            // in the next test.
            EXPECT_EQ(box->detailedText(), "");
            EXPECT_EQ(box->parentWidget(), parent.get());
            box->buttons().constFirst()->click();
        });
        if (error)
            ui::show_error(parent.get(), "Zeile 1\n\nZeile 2");
        else
            ui::show_information(parent.get(), "Zeile 1\n\nZeile 2");
        EXPECT_EQ(icon, error ? QMessageBox::Critical : QMessageBox::Information);
        EXPECT_EQ(title, "Kestrova");
        // One title means one modal window: no second box followed the first.
        EXPECT_EQ(driver.titles.size(), 1u);
    }
}

// Whatever the text, the box fits a small laptop screen with its button on it, says its
// sentence first, and keeps the whole text behind "Details"; a long path loses its
// middle, never its file name.
TEST_F(MessageBoxTest, LongTextsGiveABoxThatFitsWithTheWholeTextInItsDetails) {
    const QString sentence = "Die Daten konnten nicht sicher verschlüsselt werden.";
    QString transcript;
    // arg() replaces both %1 in a line, so i = 7 names "Datei 7" and "Dokument-7.txt".
    for (int i = 0; i < 5000; ++i)
        transcript += QString("WARNING: Datei %1 konnte nicht gelesen werden: ./Ordner/Unterordner/"
                              "Dokument-%1.txt\n").arg(i);
    const QString file_name = "Vertrag-mit-Frau-Müller.txt";
    // Grows in whole folder names. The file name has 27 characters, so the loop stops at the first
    // length of at least 373: 10 + 31 × 12 = 382. With the slash and the name the path has 410
    // characters.
    QString solid_path = "/home/anna";
    while (solid_path.size() < 400 - file_name.size()) solid_path += "/Unterordner";
    solid_path += "/" + file_name;
    QString spaced_path = "/home/anna";
    while (spaced_path.size() < 400 - file_name.size()) spaced_path += "/Meine Ablage";
    spaced_path += "/" + file_name;
    // Has blanks to wrap at but no line break, so a limit that counted only line breaks would not
    // shorten it.
    QString one_long_line = "7-Zip:";
    while (one_long_line.size() < 32000) one_long_line += " Warnung für eine Datei;";

    struct Case {
        const char* name;
        QString text;
        QString visible;  // must be in the shown text
        // True if the details must hold the complete text, false if they must be empty.
        bool cut;
    };
    const std::vector<Case> cases{
        {"5,000 lines of archiver output", sentence + "\n\nDer Arbeitsordner wurde nicht verschoben.\n\n" +
                                               transcript, "Dokument-0.txt", true},
        {"a 400-character path without blanks",
         "Der Pfad ist zu lang für das Archiv:\n\n" + solid_path, file_name, true},
        {"a 400-character path with blanks",
         "Der Pfad ist zu lang für das Archiv:\n\n" + spaced_path, file_name, true},
        {"one line of 32,000 characters", sentence + "\n\n" + one_long_line, "Warnung", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString shown;
        QString details;
        QRect box_rect;
        QRect button_rect;
        QRect screen_rect;
        // Starts as false so that a label that is not found fails the test.
        bool label_whole = false;
        bool visible_fits = true;  // whether the column has room for what must stay
        ModalDriver driver([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            shown = box->text();
            details = box->detailedText();
            box_rect = box->frameGeometry();
            screen_rect = box->screen()->availableGeometry();
            auto* ok = box->button(QMessageBox::Ok);
            // The button's corner is first taken relative to the box, then moved by the box's
            // position on the screen, because frameGeometry() is in screen coordinates. A button
            // at (300, 200) in a box whose inner area starts at (100, 80) ends up at (400, 280).
            // geometry() is used for the move since it leaves out the window frame, as mapTo()
            // does.
            button_rect = QRect(ok->mapTo(box, QPoint(0, 0)), ok->size());
            button_rect.translate(box->geometry().topLeft());
            // The object name Qt itself gives to the label with the main text.
            auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            // Every line is wrapped within the label (no word wider than it), and the
            // label is as tall as its wrapped text.
            label_whole = label != nullptr && label->height() >= label->heightForWidth(label->width());
            if (label != nullptr) {
                // The fonts a platform brings decide what fits; a name that cannot fit
                // whole keeps its end.
                visible_fits = label->fontMetrics().horizontalAdvance("/a" + QString(QChar(0x2026)) + "/" + c.visible) <=
                               label->contentsRect().width();
                // Word wrap breaks only between words, so a single word wider than the label would
                // be clipped even if the height were right.
                for (const QString& word : label->text().split(QRegularExpression("\\s+")))
                    if (label->fontMetrics().horizontalAdvance(word) > label->contentsRect().width())
                        label_whole = false;
            }
            ok->click();
        });
        ui::show_error(parent.get(), c.text);

        EXPECT_TRUE(shown.startsWith(c.text.section('\n', 0, 0))) << shown.left(200).toStdString();
        // If the column is too narrow for the whole name, its last eight characters must still be
        // there, "ller.txt" for the long paths.
        EXPECT_TRUE(shown.contains(visible_fits ? c.visible : c.visible.right(8))) << shown.toStdString();
        EXPECT_LE(shown.count('\n'), 16);
        EXPECT_EQ(details, c.cut ? c.text : QString());
        EXPECT_TRUE(label_whole);
        // On the screen the test runs on, and within a 1280 × 800 one.
        EXPECT_LE(box_rect.width(), 1280);
        // The fixed limits keep a large test screen from hiding a box too big for a small one; the
        // next two cover a test screen that is smaller still.
        EXPECT_LE(box_rect.height(), 800);
        EXPECT_LE(box_rect.width(), screen_rect.width());
        EXPECT_LE(box_rect.height(), screen_rect.height());
        EXPECT_TRUE(box_rect.contains(button_rect)) << button_rect.y() << " in " << box_rect.height();
    }
}

TEST_F(MessageBoxTest, ChoosersAreSetUpAsGivenAndClosingChoosesNothing) {
    TempDir temp;
    const QString folder = QString::fromStdString(path_to_utf8(temp.path()));

    {
        ModalDriver driver([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->windowTitle(), "7z-Archiv auswählen");
            EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
            EXPECT_EQ(dialog->nameFilters(), QStringList{"7-Zip-Archiv (*.7z)"});
            EXPECT_EQ(dialog->parentWidget(), parent.get());
            dialog->setDirectory(folder);
            // Typed without an extension: the result below must be "tresor.7z", completed from the
            // suffix passed to the chooser.
            dialog->selectFile("tresor");
            // Through QDialog: QFileDialog keeps its accept() protected.
            static_cast<QDialog*>(dialog)->accept();
        });
        EXPECT_EQ(ui::choose_save_file(parent.get(), "7z-Archiv auswählen", ".7z",
                                       "7-Zip-Archiv (*.7z)"),
                  QDir::toNativeSeparators(folder + "/tresor.7z"));
    }
    {
        // Picking a folder in Qt's own dialog depends on its background listing; the
        // test checks what this code sets up and that closing it chooses nothing.
        ModalDriver driver([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->windowTitle(), "Arbeitsordner auswählen");
            EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
            EXPECT_EQ(dialog->parentWidget(), parent.get());
            dialog->reject();
        });
        // A closed chooser is reported as an empty string, not as the folder it happened to show.
        EXPECT_EQ(ui::choose_folder(parent.get(), "Arbeitsordner auswählen"), "");
        EXPECT_EQ(driver.titles.size(), 1u);
    }
    {
        ModalDriver cancel([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
        // Cancelling must give an empty string too, not a bare ".7z" made by adding the suffix to
        // nothing.
        EXPECT_EQ(ui::choose_save_file(parent.get(), "Titel", ".7z", "7-Zip-Archiv (*.7z)"), "");
        EXPECT_EQ(cancel.titles, std::vector<QString>{"Titel"});
    }
}

}  // namespace
}  // namespace kestrova::test
