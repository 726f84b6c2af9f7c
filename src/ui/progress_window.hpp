#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;

namespace kestrova::ui {

// Shown over the main window while the lock worker runs. It is application-modal, so
// nothing else takes input, and it refuses to be closed: only the lock's outcome ends it.
class ProgressWindow : public QWidget {
    Q_OBJECT

public:
    explicit ProgressWindow(QWidget* parent);

    QLabel* heading = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* hint = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace kestrova::ui
