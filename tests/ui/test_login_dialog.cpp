// The login dialog: exact comparison, five attempts, Return, cancel and the close button.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "ui/login_dialog.hpp"
#include "ui/ui_test_support.hpp"

namespace kestrova::test {
namespace {

using ui::LoginDialog;
using ui::seams::Kind;

// Mixes an umlaut, a capital and a blank, so a slip in encoding, case or trimming shows up in the
// comparisons below.
const std::string EXPECTED = "Pässwort 1";

// The tests work on a real dialog through its own widgets and read the outcome back from
// authenticated, failed_attempts and result(). The inherited list asked holds the message boxes
// requested, so an empty list means that no box came up.
class LoginDialogTest : public UiTest {};

TEST_F(LoginDialogTest, LooksAsGiven) {
    LoginDialog dialog(nullptr, EXPECTED);
    EXPECT_EQ(dialog.windowTitle(), "Kestrova – Anmeldung");
    EXPECT_EQ(dialog.size(), QSize(460, 300));
    // Equal minimum and maximum sizes fix the window, so it cannot be resized.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_EQ(dialog.password_field->placeholderText(), "Passwort");
    EXPECT_EQ(dialog.password_field->size(), QSize(320, 42));
    dialog.password_field->setText("abc");
    // displayText() gives what is drawn, not what was typed: three characters must come out as
    // three bullets.
    EXPECT_EQ(dialog.password_field->displayText(), "•••");
    EXPECT_EQ(dialog.error_line->text(), "");

    // The password field takes the focus shortly after the dialog opens.
    dialog.show();
    EXPECT_TRUE(wait_until([&] { return QApplication::focusWidget() == dialog.password_field; }, 2000));
}

TEST_F(LoginDialogTest, WrongAttemptsAreCountedUntilTheRightPasswordOpens) {
    LoginDialog dialog(nullptr, EXPECTED);
    dialog.show();
    // Empty, other case, an extra blank, and a prefix all miss: the comparison is exact.
    const QStringList wrong{"", "pässwort 1", "Pässwort 1 ", "Pässwort"};
    // Counting from 1 lets attempt serve as the expected counter and message number. Four entries
    // stop one short of the limit of five, so the dialog is still open for the right password.
    for (int attempt = 1; attempt <= wrong.size(); ++attempt) {
        dialog.password_field->setText(wrong[attempt - 1]);
        dialog.login_button->click();
        EXPECT_EQ(dialog.failed_attempts, attempt);
        EXPECT_EQ(dialog.error_line->text(), QString("Passwort falsch. Versuch %1 von 5.").arg(attempt));
        EXPECT_EQ(dialog.password_field->text(), "");
        EXPECT_TRUE(dialog.isVisible());
    }
    EXPECT_TRUE(asked.empty());

    dialog.password_field->setText(QString::fromStdString(EXPECTED));
    dialog.login_button->click();
    EXPECT_TRUE(dialog.authenticated);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Success leaves the last failure message in place: it still names attempt 4.
    EXPECT_EQ(dialog.error_line->text(), "Passwort falsch. Versuch 4 von 5.");
    EXPECT_TRUE(asked.empty());
}

TEST_F(LoginDialogTest, TheFifthWrongAttemptShowsTheBoxAndCancels) {
    LoginDialog dialog(nullptr, EXPECTED);
    dialog.show();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        dialog.password_field->setText("falsch");
        dialog.login_button->click();
        // Checked after attempts 1 to 4, so the single entry found below can only come from the
        // fifth.
        if (attempt < 5) {
            EXPECT_TRUE(asked.empty());
        }
    }
    EXPECT_EQ(dialog.error_line->text(), "Passwort falsch. Versuch 5 von 5.");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, Kind::Error);
    EXPECT_EQ(asked[0].text, "Zu viele falsche Anmeldeversuche.\n\nKestrova wird beendet.");
    // The box belongs to the dialog, which therefore has to be still alive when the box is
    // requested.
    EXPECT_EQ(asked[0].parent, &dialog);
    EXPECT_FALSE(dialog.authenticated);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// Run modally, as the start sequence does: Return in the field, the buttons and the
// title bar's close button, each from inside the dialog's own event loop.
TEST_F(LoginDialogTest, ReturnLogsInLikeTheButtonAndClosingCancels) {
    struct Case {
        const char* name;
        // Runs inside exec() and must end with the dialog closed, since exec() returns only then.
        std::function<void(LoginDialog&)> act;
        bool authenticated;
        int failed_attempts;
    };
    const std::vector<Case> cases{
        {"Return, wrong then right",
         [](LoginDialog& d) {
             QTest::keyClicks(d.password_field, "falsch");
             QTest::keyClick(d.password_field, Qt::Key_Return);
             // A wrong password only counts: no button may take the key as well.
             EXPECT_TRUE(d.isVisible());
             EXPECT_EQ(d.error_line->text(), "Passwort falsch. Versuch 1 von 5.");
             d.password_field->setText(QString::fromStdString(EXPECTED));  // not ASCII
             QTest::keyClick(d.password_field, Qt::Key_Return);
         },
         true, 1},
        {"Return on a wrong password keeps the dialog open",
         [](LoginDialog& d) {
             // The field is still empty, so both keys submit an empty password: two misses, hence
             // the expected count of 2. Key_Enter is the keypad's key and must act like Return.
             QTest::keyClick(d.password_field, Qt::Key_Return);
             QTest::keyClick(d.password_field, Qt::Key_Enter);
             EXPECT_TRUE(d.isVisible());
             // Two misses leave the dialog open, so the case closes it itself to let exec()
             // return.
             d.close();
         },
         false, 2},
        {"close button", [](LoginDialog& d) { d.close(); }, false, 0},
        {"Escape", [](LoginDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false, 0},
        {"Abbrechen", [](LoginDialog& d) { d.cancel_button->click(); }, false, 0},
    };
    for (const Case& c : cases) {
        LoginDialog dialog(nullptr, EXPECTED);
        // Has to exist before exec(), which blocks until the dialog closes. The lambda holds
        // dialog and c by reference, and both outlive the driver within this pass.
        ModalDriver driver([&](QWidget* modal) {
            if (modal == &dialog) c.act(dialog);
        });
        const int code = dialog.exec();
        EXPECT_EQ(dialog.authenticated, c.authenticated) << c.name;
        // Being logged in and the returned code must agree, because a caller of exec() may look at
        // either.
        EXPECT_EQ(code, c.authenticated ? QDialog::Accepted : QDialog::Rejected) << c.name;
        EXPECT_EQ(dialog.failed_attempts, c.failed_attempts) << c.name;
        EXPECT_EQ(driver.titles.size(), 1u) << c.name;
    }
}

}  // namespace
}  // namespace kestrova::test
