#include "ui/login_dialog.hpp"

#include <QBoxLayout>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <utility>

#include "storage/app_folders.hpp"
#include "system/path_text.hpp"
#include "ui/guarded.hpp"
#include "ui/message_boxes.hpp"
#include "ui/theme.hpp"

namespace kestrova::ui {

LoginDialog::LoginDialog(QWidget* parent, std::string expected)
    : LoginDialog(parent, nullptr, QStringLiteral("Bitte geben Sie Ihr Passwort ein.")) {
    // Set after the delegated constructor has built the window. The null callback passed to it
    // makes login() compare with this string.
    expected_password = std::move(expected);
}

LoginDialog::LoginDialog(QWidget* parent, std::function<bool(const std::string&)> check,
                         const QString& prompt_text)
    : QDialog(parent), accepts(std::move(check)) {
    theme::prepare_application();
    setWindowTitle(QString::fromUtf8(APP_NAME) + QStringLiteral(" – Anmeldung"));
    setFixedSize(460, 300);
    setModal(true);
    try {
        const QIcon icon(QString::fromStdString(path_to_utf8(resource_path("assets/app_icon.ico"))));
        if (!icon.isNull()) setWindowIcon(icon);
    } catch (...) {
        // A missing icon is no reason not to log in.
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* heading = new QLabel(QString::fromUtf8(APP_NAME), this);
    heading->setFont(theme::pixel_font(28, true));
    theme::set_text_colour(heading, QColor("#31a6ff"));
    column->addSpacing(30);
    column->addWidget(heading, 0, Qt::AlignHCenter);
    column->addSpacing(8);

    auto* prompt = new QLabel(prompt_text, this);
    prompt->setFont(theme::pixel_font(15));
    column->addWidget(prompt, 0, Qt::AlignHCenter);
    column->addSpacing(16);

    password_field = theme::password_field(this, QStringLiteral("Passwort"));
    column->addSpacing(4);
    column->addWidget(password_field, 0, Qt::AlignHCenter);
    column->addSpacing(4);

    error_line = new QLabel(this);
    theme::set_text_colour(error_line, QColor("#ff6670"));
    column->addSpacing(6);
    column->addWidget(error_line, 0, Qt::AlignHCenter);
    column->addSpacing(4);

    column->addSpacing(8);
    column->addWidget(theme::cancel_and_action_row(this, QStringLiteral("Anmelden"), cancel_button, login_button), 0,
                      Qt::AlignHCenter);
    column->addSpacing(8);
    column->addStretch(1);

    connect(cancel_button, &QPushButton::clicked, this, guarded([this] { cancel(); }));
    connect(login_button, &QPushButton::clicked, this, guarded([this] { login(); }));
    connect(password_field, &QLineEdit::returnPressed, this, guarded([this] { login(); }));

    QTimer::singleShot(100, this, guarded([this] {
                           activateWindow();
                           password_field->setFocus(Qt::OtherFocusReason);
                       }));
}

void LoginDialog::login() {
    const std::string typed = password_field->text().toStdString();
    bool right = false;
    if (accepts) {
        // No second attempt while the first is being checked.
        setEnabled(false);
        try {
            right = accepts(typed);
        } catch (...) {
            // An exception is not a wrong password: the dialog becomes usable again and the
            // attempt is not counted.
            setEnabled(true);
            throw;
        }
        // Must come before the focus call below, since a disabled dialog's field cannot take the
        // focus.
        setEnabled(true);
    } else {
        right = typed == expected_password;
    }
    if (right) {
        // Both results are stored before accept() ends exec(), after which the caller reads them.
        authenticated = true;
        entered_password = typed;
        accept();
        return;
    }
    // Counted before the text is built: the first failure shows 1 of 5, the fifth shows 5 of 5 and
    // then closes the dialog.
    ++failed_attempts;
    password_field->clear();
    error_line->setText(
        QStringLiteral("Passwort falsch. Versuch %1 von %2.").arg(failed_attempts).arg(ATTEMPT_LIMIT));
    password_field->setFocus(Qt::OtherFocusReason);
    if (failed_attempts >= ATTEMPT_LIMIT) {
        show_error(this, QStringLiteral("Zu viele falsche Anmeldeversuche.\n\nKestrova wird beendet."));
        cancel();
    }
}

void LoginDialog::cancel() {
    authenticated = false;
    // Calls the base class by name; the override below would call cancel() again without end.
    QDialog::reject();
}

// Qt's own ways of dismissing a dialog arrive here, so they clear the result as the cancel button
// does.
void LoginDialog::reject() { cancel(); }

}  // namespace kestrova::ui
