#pragma once

#include <QPointer>
#include <functional>
#include <string>

class QDialog;
class QLineEdit;
class QPushButton;

namespace ui {

// The sender-identity window on Qt: the sender's full name and e-mail
// address, and OK. OK reports here; the owner closes the window when the
// values were taken. Main thread only.
class QtSenderIdentityWindow {
public:
    QtSenderIdentityWindow(const std::string& fullName, const std::string& email);
    ~QtSenderIdentityWindow();
    QtSenderIdentityWindow(const QtSenderIdentityWindow&) = delete;
    QtSenderIdentityWindow& operator=(const QtSenderIdentityWindow&) = delete;

    void show();
    void close();
    bool isVisible() const;
    std::string fullName() const;
    std::string email() const;
    QLineEdit* fullNameField() const { return m_name; }
    QLineEdit* emailField() const { return m_email; }
    QPushButton* okButton() const { return m_ok; }
    std::function<void()> onOK;
    // The user closed it without OK.
    std::function<void()> onClose;

private:
    QPointer<QDialog> m_dialog;
    QLineEdit* m_name;
    QLineEdit* m_email;
    QPushButton* m_ok;
};

} // namespace ui
