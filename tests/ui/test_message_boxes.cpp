// The real message boxes and choosers (no responder): title, parent, German buttons,
// and which answer each way of closing gives.

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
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
// sentence first, and keeps the whole text behind "Details" when it leaves some out; a
// long path without blanks loses its middle, never its file name.
TEST_F(MessageBoxTest, LongTextsGiveABoxThatFitsWithTheWholeTextInItsDetails) {
    const QString sentence = "Die Daten konnten nicht sicher verschlüsselt werden.";
    QString transcript;
    for (int i = 0; i < 5000; ++i)
        transcript += QString("WARNING: Datei %1 konnte nicht gelesen werden: ./Ordner/Unterordner/"
                              "Dokument-%1.txt\n").arg(i);
    const QString file_name = "Vertrag-mit-Frau-Müller.txt";
    QString solid_path = "/home/anna";
    while (solid_path.size() < 400 - file_name.size()) solid_path += "/Unterordner";
    solid_path += "/" + file_name;
    QString spaced_path = "/home/anna";
    while (spaced_path.size() < 400 - file_name.size()) spaced_path += "/Meine Ablage";
    spaced_path += "/" + file_name;
    QString one_long_line = "7-Zip:";
    while (one_long_line.size() < 32000) one_long_line += " Warnung für eine Datei;";

    struct Case {
        const char* name;
        QString text;
        QString visible;  // must be in the shown text
        bool cut;
    };
    const std::vector<Case> cases{
        {"5,000 lines of archiver output", sentence + "\n\nDer Arbeitsordner wurde nicht verschoben.\n\n" +
                                               transcript, "Dokument-0.txt", true},
        {"a 400-character path without blanks",
         "Der Pfad ist zu lang für das Archiv:\n\n" + solid_path, file_name, true},
        // Wrapped at its blanks, whole.
        {"a 400-character path with blanks",
         "Der Pfad ist zu lang für das Archiv:\n\n" + spaced_path, spaced_path, false},
        {"one line of 32,000 characters", sentence + "\n\n" + one_long_line, "Warnung", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString shown;
        QString details;
        QRect box_rect;
        QRect button_rect;
        QRect screen_rect;
        bool label_whole = false;
        bool visible_fits = true;  // whether the column has room for what must stay
        bool too_tall = false;     // whether a text meant to be whole wraps to more rows than a box has
        ModalDriver driver([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            shown = box->text();
            details = box->detailedText();
            box_rect = box->frameGeometry();
            screen_rect = box->screen()->availableGeometry();
            auto* ok = box->button(QMessageBox::Ok);
            button_rect = QRect(ok->mapTo(box, QPoint(0, 0)), ok->size());
            button_rect.translate(box->geometry().topLeft());
            auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            // Every line is wrapped within the label (no word wider than it), and the
            // label is as tall as its wrapped text.
            label_whole = label != nullptr && label->height() >= label->heightForWidth(label->width());
            if (label != nullptr) {
                // The fonts a platform brings decide what fits; a name that cannot fit
                // whole keeps its end.
                visible_fits = label->fontMetrics().horizontalAdvance("/a" + QString(QChar(0x2026)) + "/" + c.visible) <=
                               label->contentsRect().width();
                for (const QString& word : label->text().split(QRegularExpression("\\s+")))
                    if (label->fontMetrics().horizontalAdvance(word) > label->contentsRect().width())
                        label_whole = false;
                // Rows at the label's own width: a box keeps 18 at a column a little narrower,
                // so up to 14 must fit whole. Wide fonts can make even a path with blanks taller.
                if (!c.cut) {
                    const QFontMetrics metrics = label->fontMetrics();
                    const QRect wrapped = metrics.boundingRect(QRect(0, 0, label->contentsRect().width(), 1 << 24),
                                                               Qt::TextWordWrap, c.text);
                    too_tall = wrapped.height() > 14 * metrics.lineSpacing();
                }
            }
            ok->click();
        });
        ui::show_error(parent.get(), c.text);

        EXPECT_TRUE(shown.startsWith(c.text.section('\n', 0, 0))) << shown.left(200).toStdString();
        if (too_tall) {
            // Its start, wrapped at its blanks: nothing cut from the middle.
            EXPECT_TRUE(shown.contains(c.visible.left(40))) << shown.toStdString();
        } else {
            EXPECT_TRUE(shown.contains(visible_fits ? c.visible : c.visible.right(8))) << shown.toStdString();
        }
        EXPECT_LE(shown.count('\n'), 16);
        EXPECT_EQ(details, c.cut || too_tall ? c.text : QString());
        EXPECT_TRUE(label_whole);
        // On the screen the test runs on, and within a 1280 × 800 one.
        EXPECT_LE(box_rect.width(), 1280);
        EXPECT_LE(box_rect.height(), 800);
        EXPECT_LE(box_rect.width(), screen_rect.width());
        EXPECT_LE(box_rect.height(), screen_rect.height());
        EXPECT_TRUE(box_rect.contains(button_rect)) << button_rect.y() << " in " << box_rect.height();
    }
}

// What a box keeps in view when it must leave something out: whole sentences (only a
// word wider than the column loses its middle), the advice that ends a message, and the
// archiver's ERROR line rather than its banner.
TEST_F(MessageBoxTest, KeepsSentencesTheClosingAdviceAndTheArchiversCauseInView) {
    const QString lock_failed = "Die Daten konnten nicht sicher verschlüsselt werden.\n\n"
                                "Der Arbeitsordner wurde nicht verschoben oder gelöscht.\n\n";
    const QString start_failed = "Entschlüsselung fehlgeschlagen.\n\nPrüfen Sie Passwort und Archivdatei.\n\n";
    const QString backup =
        "C:\\Users\\anna.mustermann\\AppData\\Roaming\\Kestrova\\backups\\Kestrova-Daten_2024-05-01_12-00-00";
    const QString put_back =
        "Im Arbeitsordner \"C:\\Users\\anna.mustermann\\Documents\\Kestrova-Daten\" fehlten Einträge, die "
        "nach einem abgebrochenen Verschieben nur noch im Backup \"" + backup +
        "\" lagen. Sie wurden zurückgelegt; bitte verschlüsseln Sie erneut.";
    const QString no_keyring =
        "Der Schlüsselbund (Secret Service) ist nicht erreichbar, daher kann Kestrova das "
        "gespeicherte Passwort weder schützen noch lesen. Bitte melden Sie sich in einer "
        "Desktop-Sitzung mit Schlüsselbund an (zum Beispiel GNOME Keyring oder KeePassXC).";
    QString links = "Der Arbeitsordner enthält symbolische Links, Abzweigungen (Junctions) oder Sonderdateien, "
                    "die nicht verschlüsselt werden können:\n";
    for (int i = 0; i < 5; ++i) links += QString("\nProjekte/Verknüpfung %1 auf den alten Ordner").arg(i);
    links += "\n… und 15 weitere\n\nBitte entfernen Sie diese und versuchen Sie es erneut.";
    QString changed = "Während der Verschlüsselung wurden Dateien geändert:\n";
    for (int i = 0; i < 5; ++i)
        changed += QString("\nAblage/2024/Quartal %1/Ein recht langer Name eines Dokuments, das gerade "
                           "gespeichert wurde, Fassung %1.docx").arg(i);
    changed += "\n… und 25 weitere\n\nBitte schließen Sie die Programme, die Dateien im Arbeitsordner "
               "geöffnet haben, und versuchen Sie es erneut.";
    // The real 7zz's words, banner first.
    const QString banner = "7-Zip (z) 22.01 (x64) : Copyright (c) 1999-2022 Igor Pavlov : 2022-07-15\n"
                           " 64-bit locale=C.UTF-8 Threads:4, ASM\n\n"
                           "Scanning the drive for archives:\n1 file, 20225 bytes (20 KiB)\n\n";
    const QString crc_failed = banner +
                               "Extracting archive: /home/anna/Dokumente/Kestrova.7z\n--\n"
                               "Path = /home/anna/Dokumente/Kestrova.7z\nType = 7z\nPhysical Size = 20225\n"
                               "Headers Size = 209\nMethod = LZMA2:24k 7zAES\nSolid = -\nBlocks = 1\n\n"
                               "ERROR: CRC Failed in encrypted file. Wrong password? : Brief.txt\n\n"
                               "Sub items Errors: 1\n\nArchives with Errors: 1\n\nSub items Errors: 1";
    const QString wrong_password = banner +
                                   "Extracting archive: /home/anna/Dokumente/Kestrova.7z\n"
                                   "ERROR: /home/anna/Dokumente/Kestrova.7z\n"
                                   "Cannot open encrypted archive. Wrong password?\n\nERRORS:\nHeaders Error\n\n"
                                   "Can't open as archive: 1\nFiles: 0\nSize:       0\nCompressed: 0";
    struct Case {
        const char* name;
        QString text;
        QStringList visible;  // in the shown text, in this order
        QStringList hidden;   // not in it
        QString ends_with;
        bool whole;  // shown as it is, nothing behind "Details"
    };
    const std::vector<Case> cases{
        {"a sentence of 280 characters", no_keyring, {no_keyring}, {}, "", true},
        {"a sentence with a path wider than the box",
         put_back,
         {"Im Arbeitsordner", "fehlten Einträge, die nach einem abgebrochenen Verschieben nur noch im Backup \"C:\\",
          "\\Kestrova-Daten_2024-05-01_12-00-00\"", " lagen. Sie wurden zurückgelegt; bitte verschlüsseln Sie erneut."},
         {backup},
         "",
         false},
        {"twenty links", lock_failed + links, {"Die Daten konnten", "Der Arbeitsordner enthält"}, {},
         "\n\nBitte entfernen Sie diese und versuchen Sie es erneut.", false},
        {"thirty changed files", lock_failed + changed, {"Die Daten konnten", "Während der Verschlüsselung"}, {},
         "\n\nBitte schließen Sie die Programme, die Dateien im Arbeitsordner geöffnet haben, und versuchen Sie "
         "es erneut.",
         false},
        {"a failed check of the data", start_failed + crc_failed,
         {"Entschlüsselung fehlgeschlagen.", "ERROR: CRC Failed in encrypted file. Wrong password? : Brief.txt"},
         {"Copyright", "Scanning the drive", "Path = ", "Method = "}, "", false},
        {"a wrong password", start_failed + wrong_password,
         {"ERROR: /home/anna/Dokumente/Kestrova.7z", "Cannot open encrypted archive. Wrong password?"},
         {"Copyright", "locale=", "1 file, "}, "", false},
        // The Windows archiver's banner names no copyright.
        {"the Windows archiver", "7-Zip (r) 24.09 (x64) : Igor Pavlov : 2024-11-29\n\nERROR: Kein Platz", {"ERROR: Kein Platz"},
         {"Igor Pavlov"}, "", false},
        // With nothing else to say, the banner is what there is.
        {"only the banner", banner.trimmed(), {"Copyright", "Scanning the drive"}, {}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString shown;
        QString details;
        bool fits = false;
        QStringList visible = c.visible;
        QString ends_with = c.ends_with;
        ModalDriver driver([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            shown = box->text();
            // A file name keeps its end where a narrow screen leaves no room for all of it;
            // a word that the fonts make about as wide as the column loses its middle, so
            // its end and what follows it are looked for.
            auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            ASSERT_NE(label, nullptr);
            const QFontMetrics metrics = label->fontMetrics();
            for (QString& part : visible) {
                if (part.startsWith('\\') && metrics.horizontalAdvance(part) > label->width() * 2 / 3) {
                    part = part.right(8);
                    continue;
                }
                qsizetype word_end = -1;
                for (qsizetype start = 0; start < part.size();) {
                    qsizetype end = part.indexOf(' ', start);
                    if (end < 0) end = part.size();
                    if (metrics.horizontalAdvance(part.mid(start, end - start)) > label->width() * 4 / 5)
                        word_end = end;
                    start = end + 1;
                }
                if (word_end >= 0) part = part.mid(std::max<qsizetype>(word_end - 8, 0));
            }
            // The advice is a sentence or two: one that the fonts wrap to more than three
            // rows at the label's width may be left to "Details".
            const QRect advice = metrics.boundingRect(QRect(0, 0, label->contentsRect().width(), 1 << 24),
                                                      Qt::TextWordWrap, c.ends_with.trimmed());
            if (qRound(double(advice.height()) / metrics.lineSpacing()) > 3) ends_with.clear();
            details = box->detailedText();
            fits = box->frameGeometry().height() <= box->screen()->availableGeometry().height();
            box->button(QMessageBox::Ok)->click();
        });
        ui::show_error(parent.get(), c.text);
        const std::string seen = shown.toStdString();
        qsizetype from = 0;
        for (const QString& part : visible) {
            const qsizetype at = shown.indexOf(part, from);
            EXPECT_GE(at, from) << part.toStdString() << "\nin\n" << seen;
            from = std::max(at, from);
        }
        for (const QString& part : c.hidden) EXPECT_FALSE(shown.contains(part)) << part.toStdString() << "\nin\n" << seen;
        EXPECT_TRUE(shown.endsWith(ends_with)) << seen;
        EXPECT_EQ(details, c.whole ? QString() : c.text);
        if (c.whole) {
            EXPECT_EQ(shown, c.text);
        }
        EXPECT_TRUE(fits);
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
            // Through QDialog: QFileDialog keeps its accept() protected. Its background
            // listing of the folder may still empty the name field, and then it does not
            // accept: the name is given and accepted again until it does (the timer goes
            // with the dialog). selectFile leaves a name field that has the focus as it
            // is, so the focus goes first.
            const auto choose = [dialog] {
                if (QWidget* focused = dialog->focusWidget()) focused->clearFocus();
                dialog->selectFile("tresor");
                static_cast<QDialog*>(dialog)->accept();
            };
            auto* again = new QTimer(dialog);
            QObject::connect(again, &QTimer::timeout, dialog, choose);
            again->start(50);
            choose();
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
        EXPECT_EQ(ui::choose_folder(parent.get(), "Arbeitsordner auswählen"), "");
        EXPECT_EQ(driver.titles.size(), 1u);
    }
    {
        ModalDriver cancel([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
        EXPECT_EQ(ui::choose_save_file(parent.get(), "Titel", ".7z", "7-Zip-Archiv (*.7z)"), "");
        EXPECT_EQ(cancel.titles, std::vector<QString>{"Titel"});
    }
}

}  // namespace
}  // namespace kestrova::test
