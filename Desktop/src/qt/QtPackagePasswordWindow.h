#pragma once

#include <QPointer>

#include "PackagePasswordWindow.h"

class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {

// The package password sheet on Qt: a window-modal dialog with the
// question, a masked field, whom to ask, and OK and Cancel.
class QtPackagePasswordWindow : public PackagePasswordWindow {
public:
    QtPackagePasswordWindow();
    ~QtPackagePasswordWindow() override;

    std::string password() const override;
    void clearPassword() override;
    void setSenderText(const std::string& text) override;
    void beginSheet() override;
    void endSheet(int code) override;
    void onOK(std::function<void()> handler) override { m_ok = std::move(handler); }
    void onCancel(std::function<void()> handler) override { m_cancel = std::move(handler); }

    QDialog* dialog() const { return m_dialog; }
    QLineEdit* field() const { return m_field; }
    QPushButton* okButton() const { return m_okButton; }

private:
    QPointer<QDialog> m_dialog;
    QLineEdit* m_field;
    QLabel* m_sender;
    QPushButton* m_okButton;
    std::function<void()> m_ok, m_cancel;
};

} // namespace ui
