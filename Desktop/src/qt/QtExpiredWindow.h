#pragma once

#include <QPointer>

#include "ExpiredWindow.h"

class QDialog;
class QLabel;
class QPushButton;

namespace ui {

// The expired-package window on Qt: a window of its own with the
// package's name, the countdown and then the outcome, OK (hidden until the
// count ends) and Cancel. The close box, Escape and close() all end in the
// close handler, once per showing.
class QtExpiredWindow : public ExpiredWindow {
public:
    QtExpiredWindow();
    ~QtExpiredWindow() override;

    void setPackageName(const std::string& name) override;
    void setDescription(const std::string& text) override;
    void setOKHidden(bool hidden) override;
    void showKey() override;
    void close() override;
    void onOK(std::function<void()> handler) override { m_ok = std::move(handler); }
    void onCancel(std::function<void()> handler) override { m_cancel = std::move(handler); }
    void onExplain(std::function<void()> handler) override { m_explain = std::move(handler); }
    void onClose(std::function<void()> handler) override { m_closed = std::move(handler); }

    QDialog* dialog() const { return m_dialog; }
    QLabel* description() const { return m_description; }
    QPushButton* okButton() const { return m_okButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }
    QPushButton* explainLink() const { return m_explainLink; }

private:
    void closed();

    QPointer<QDialog> m_dialog;
    QLabel* m_packageName;
    QLabel* m_description;
    QPushButton* m_okButton;
    QPushButton* m_cancelButton;
    QPushButton* m_explainLink;
    bool m_open = false;
    std::function<void()> m_ok, m_cancel, m_explain, m_closed;
};

} // namespace ui
