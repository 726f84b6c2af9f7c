#include "ui/progress_window.hpp"

#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QVBoxLayout>

#include <cmath>

#include "storage/app_folders.hpp"

namespace kestrova::ui {

QString phase_text(ArchivePhase phase) {
    switch (phase) {
    case ArchivePhase::creating:
        return QStringLiteral("Archiv wird erstellt");
    case ArchivePhase::testing:
        return QStringLiteral("Archiv wird geprüft");
    case ArchivePhase::extracting:
        return QStringLiteral("Archiv wird entschlüsselt");
    case ArchivePhase::comparing:
        return QStringLiteral("Archiv wird mit dem Arbeitsordner verglichen");
    }
    return {};
}

QString time_left_text(qint64 elapsed_ms, int percent) {
    // Before this, the archiver's start (reading the folder, deriving the key) weighs too
    // much for a straight line to say anything.
    if (elapsed_ms < 3000 || percent < 3 || percent >= 100) return {};
    const double seconds = static_cast<double>(elapsed_ms) / 1000.0 * (100 - percent) / percent;
    if (seconds < 45) return QStringLiteral("noch wenige Sekunden");
    if (seconds < 90) return QStringLiteral("noch etwa 1 Minute");
    const auto minutes = static_cast<long long>(std::lround(seconds / 60));
    if (minutes < 60) return QStringLiteral("noch etwa %1 Minuten").arg(minutes);
    const auto hours = static_cast<long long>(std::lround(seconds / 3600));
    if (hours == 1) return QStringLiteral("noch etwa 1 Stunde");
    return QStringLiteral("noch etwa %1 Stunden").arg(hours);
}

ProgressWindow::ProgressWindow(QWidget* parent, const QString& heading_text,
                               const QString& hint_text, const QString& first_phase)
    : QDialog(parent) {
    setWindowTitle(QString::fromUtf8(APP_NAME));
    setFixedSize(430, 190);
    setWindowModality(Qt::ApplicationModal);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    heading = new QLabel(heading_text, this);
    QFont heading_font = heading->font();
    heading_font.setPixelSize(20);
    heading_font.setBold(true);
    heading->setFont(heading_font);

    phase = new QLabel(first_phase, this);
    phases_shown << first_phase;
    reported_phase_ = first_phase;

    // Minimum and maximum both 0 make the bar indeterminate: it animates as soon as it is
    // visible, driven by the event loop that keeps running behind this window. It turns
    // determinate with the archiver's first percentage.
    bar = new QProgressBar(this);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFormat(QStringLiteral("%p %"));
    bar->setFixedWidth(330);

    time_left = new QLabel(this);
    hint = new QLabel(hint_text, this);

    layout->addSpacing(24);
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    layout->addWidget(phase, 0, Qt::AlignHCenter);
    layout->addSpacing(6);
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    layout->addSpacing(4);
    layout->addWidget(time_left, 0, Qt::AlignHCenter);
    layout->addSpacing(10);
    layout->addWidget(hint, 0, Qt::AlignHCenter);
    layout->addSpacing(14);
    layout->addStretch(1);

    phase_clock_.start();
}

void ProgressWindow::report(const QString& phase_name, int percent) {
    {
        std::lock_guard lock(mutex_);
        if (phase_name != reported_phase_) {
            reported_phase_ = phase_name;
            new_phases_ << phase_name;
        }
        pending_percent_ = percent;
        if (posted_) return;
        posted_ = true;
    }
    QMetaObject::invokeMethod(this, [this] { deliver(); }, Qt::QueuedConnection);
}

ArchiveProgress ProgressWindow::archive_progress() {
    return [this](ArchivePhase archive_phase, int percent) {
        report(phase_text(archive_phase), percent);
    };
}

void ProgressWindow::deliver() {
    QStringList phases;
    int percent = -1;
    {
        std::lock_guard lock(mutex_);
        phases.swap(new_phases_);
        percent = pending_percent_;
        posted_ = false;
    }
    for (const QString& text : phases) show_phase(text);
    if (percent >= 0) show_percent(percent);
    emit progressed();
}

void ProgressWindow::show_phase(const QString& text) {
    phase->setText(text);
    phases_shown << text;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    time_left->clear();
    phase_clock_.restart();
}

void ProgressWindow::show_percent(int percent) {
    bar->setRange(0, 100);
    bar->setValue(percent);
    bar->setTextVisible(true);
    time_left->setText(time_left_text(phase_clock_.elapsed(), percent));
}

void ProgressWindow::reject() {}

void ProgressWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
}

}  // namespace kestrova::ui
