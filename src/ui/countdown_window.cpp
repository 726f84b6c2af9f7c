#include "ui/countdown_window.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "storage/app_folders.hpp"
#include "ui/guarded.hpp"
#include "ui/theme.hpp"

namespace kestrova::ui {

CountdownWindow::CountdownWindow(QWidget* parent) : QDialog(parent) {
    theme::prepare_application();
    setWindowTitle(QString::fromUtf8(APP_NAME));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    // Above a dialog that may be open already: the newest modal window takes the input.
    setWindowModality(Qt::ApplicationModal);
    setAttribute(Qt::WA_DeleteOnClose);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 22);
    column->setSpacing(0);

    auto* heading = new QLabel(QStringLiteral("Automatisch verschlüsseln"), this);
    heading->setFont(theme::pixel_font(20, true));
    column->addWidget(heading);
    column->addSpacing(12);

    message = new QLabel(this);
    message->setObjectName(QStringLiteral("countdown_message"));
    message->setWordWrap(true);
    message->setMinimumWidth(380);
    column->addWidget(message);
    column->addSpacing(22);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    later_button = new QPushButton(QStringLiteral("Später"), this);
    theme::style_button(later_button, theme::GREY_BUTTON);
    lock_button = new QPushButton(QStringLiteral("Jetzt verschlüsseln"), this);
    theme::style_button(lock_button, theme::BLUE);
    buttons->addWidget(later_button);
    buttons->addWidget(lock_button);
    column->addLayout(buttons);

    // A returning user who presses Return by habit keeps working: "Später" is the default.
    later_button->setDefault(true);
    later_button->setFocus(Qt::OtherFocusReason);
    connect(lock_button, &QPushButton::clicked, this, [this] { emit lock_now(); });
    connect(later_button, &QPushButton::clicked, this, [this] { reject(); });
    set_seconds_left(60);
}

void CountdownWindow::set_seconds_left(int seconds) {
    message->setText(
        QStringLiteral("Seit einiger Zeit gab es keine Eingabe und keine Änderung im "
                       "Arbeitsordner.\nKestrova verschlüsselt den Arbeitsordner in %1 %2.")
            .arg(seconds)
            .arg(seconds == 1 ? QStringLiteral("Sekunde") : QStringLiteral("Sekunden")));
}

void CountdownWindow::reject() {
    emit later();
    QDialog::reject();
}

}  // namespace kestrova::ui
