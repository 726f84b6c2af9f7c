#pragma once

#include <QDialog>
#include <functional>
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
    // Without a password to compare with: `accepts` decides (it may take a while; the
    // dialog takes no input meanwhile), and `prompt` asks for the password.
    LoginDialog(QWidget* parent, std::function<bool(const std::string&)> accepts,
                const QString& prompt);

    // Checks the typed text: the "Anmelden" button and Return in the field.
    void login();
    // Closes without success: "Abbrechen", Escape and the close button.
    void cancel();

    std::string expected_password;
    std::function<bool(const std::string&)> accepts;
    // The password that was accepted.
    std::string entered_password;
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
