#pragma once

#include <QPointer>
#include <QWidget>

#include "LoginWindow.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace ui {

class QtLoginWindowWidget;

// The sign-in window on Qt: the account's name and a password field, the
// status line and a busy bar, Sign In and Cancel, and the two web links.
class QtLoginWindow : public LoginWindow {
public:
    QtLoginWindow();
    ~QtLoginWindow() override;

    void setTitle(const std::string& title) override;
    void show() override;
    void close() override;
    bool isVisible() const override;
    Rect frame() const override;
    void setFrame(const Rect& frame) override;

    std::string userName() const override;
    void setUserName(const std::string& text) override;
    std::string password() const override;
    void setPassword(const std::string& text) override;
    std::string status() const override;
    void setStatus(const std::string& text) override;
    void setLoginViewHidden(bool hidden) override;
    bool loginViewHidden() const override;
    void setProgressRunning(bool running) override;
    bool progressRunning() const override;
    void setButton2Enabled(bool enabled) override;
    bool button2Enabled() const override;
    void center() override;
    void onAction(ActionHandler handler) override { m_action = std::move(handler); }
    void onClose(CloseHandler handler) override { m_close = std::move(handler); }

    QWidget* widget() const;
    // Runs a button's action as its click does.
    void trigger(Action action);

private:
    friend class QtLoginWindowWidget;
    void closed();

    QPointer<QtLoginWindowWidget> m_widget;
    QLineEdit* m_name;
    QLineEdit* m_password;
    QLabel* m_status;
    QProgressBar* m_progress;
    QWidget* m_loginView;
    QPushButton* m_signIn;
    ActionHandler m_action;
    CloseHandler m_close;
};

} // namespace ui
