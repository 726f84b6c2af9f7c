#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;

namespace kestrova::ui {

// Shown over the main window while the lock worker runs. It is application-modal, so
// nothing else takes input, and it refuses to be closed: only the lock's outcome ends it.
// A dialog, so that it opens centred over the main window.
class ProgressWindow : public QDialog {
    Q_OBJECT

public:
    explicit ProgressWindow(QWidget* parent);

    QLabel* heading = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* hint = nullptr;

public slots:
    void reject() override;  // Escape

protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace kestrova::ui
