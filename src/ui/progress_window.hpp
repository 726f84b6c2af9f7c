#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QStringList>

#include <mutex>

#include "storage/archive.hpp"

class QLabel;
class QProgressBar;

namespace kestrova::ui {

// What the window says about a phase of the archive work.
QString phase_text(ArchivePhase phase);
inline const QString BACKUP_PHASE = QStringLiteral("Backup wird angelegt");

// The estimate shown under the bar, from the time a phase has run and its percentage;
// empty while an estimate would be a guess (the first seconds, the first few percent)
// and once the phase is complete.
QString time_left_text(qint64 elapsed_ms, int percent);

// Shown over the main window while a worker locks or opens the folder. It is
// application-modal, so nothing else takes input, and it refuses to be closed: only the
// work's outcome ends it. A dialog, so that it opens centred over the main window.
class ProgressWindow : public QDialog {
    Q_OBJECT

public:
    ProgressWindow(QWidget* parent, const QString& heading_text, const QString& hint_text,
                   const QString& first_phase);

    // Called from the worker thread, as often as the archiver reports: the newest state
    // reaches the window through one queued call at a time, so a fast archiver cannot
    // flood the event loop; no phase is skipped. `percent` below 0: none yet.
    // The window must outlive the calls: the worker reports only before its outcome,
    // and only the outcome's handling destroys the window.
    void report(const QString& phase, int percent);
    // The same as a callback for the archive engine.
    ArchiveProgress archive_progress();

    QLabel* heading = nullptr;
    QLabel* phase = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* time_left = nullptr;
    QLabel* hint = nullptr;
    // Every phase shown so far, in order.
    QStringList phases_shown;

public slots:
    void reject() override;  // Escape

signals:
    // After the newest report has been shown.
    void progressed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void deliver();
    void show_phase(const QString& text);
    void show_percent(int percent);

    QElapsedTimer phase_clock_;
    std::mutex mutex_;
    QString reported_phase_;   // worker side: the phase of the last report
    QStringList new_phases_;   // phases not yet shown
    int pending_percent_ = -1;
    bool posted_ = false;      // a delivery is queued
};

}  // namespace kestrova::ui
