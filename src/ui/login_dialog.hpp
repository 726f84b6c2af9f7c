#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrova::ui {

// Asks for the password before the safe is opened; five wrong attempts end it. The
// caller runs it with exec() and reads `authenticated` afterwards.
class LoginDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int ATTEMPT_LIMIT = 5;

    LoginDialog(QWidget* parent, std::string expected_password);

    // Checks the typed text: the "Anmelden" button and Return in the field.
    void login();
    // Closes without success: "Abbrechen", Escape and the close button.
    void cancel();

    std::string expected_password;
    bool authenticated = false;
    int failed_attempts = 0;
    QLineEdit* password_field = nullptr;
    QLabel* error_line = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* login_button = nullptr;

protected:
    void reject() override;
};

}  // namespace kestrova::ui
