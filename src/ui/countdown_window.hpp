#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace kestrova::ui {

// Before an automatic lock after a time without use: says how many seconds are left and
// offers to lock now or later. It takes input even while another dialog of the program is
// open, and stays above the other windows so that a returning user sees it.
class CountdownWindow : public QDialog {
    Q_OBJECT

public:
    explicit CountdownWindow(QWidget* parent);

    void set_seconds_left(int seconds);

    QLabel* message = nullptr;
    QPushButton* lock_button = nullptr;
    QPushButton* later_button = nullptr;

signals:
    void lock_now();
    // "Später", or the window closed.
    void later();

protected:
    void reject() override;
};

}  // namespace kestrova::ui
