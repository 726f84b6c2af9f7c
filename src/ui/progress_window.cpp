#include "ui/progress_window.hpp"

#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "storage/app_folders.hpp"

namespace kestrova::ui {

ProgressWindow::ProgressWindow(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromUtf8(APP_NAME));
    setFixedSize(430, 190);
    setWindowModality(Qt::ApplicationModal);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    heading = new QLabel(QStringLiteral("Daten werden verschlüsselt"), this);
    QFont heading_font = heading->font();
    heading_font.setPixelSize(20);
    heading_font.setBold(true);
    heading->setFont(heading_font);

    // Minimum and maximum both 0 make the bar indeterminate: it animates as soon as it is
    // visible, driven by the event loop that keeps running behind this window.
    bar = new QProgressBar(this);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(330);

    hint = new QLabel(QStringLiteral("Bitte geöffnete Dokumente schließen."), this);

    layout->addSpacing(35);
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    layout->addSpacing(18);
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    layout->addSpacing(14);
    layout->addWidget(hint, 0, Qt::AlignHCenter);
    layout->addSpacing(14);
    layout->addStretch(1);
}

void ProgressWindow::reject() {}

void ProgressWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
}

}  // namespace kestrova::ui
