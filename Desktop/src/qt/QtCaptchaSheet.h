#pragma once

#include <QPointer>
#include <functional>
#include <memory>

class QDialog;
class QPushButton;
class QWidget;

namespace ui {

class QtWebView;

// The captcha sheet on Qt: the service's page in a restricted web view
// (nothing kept, no files, no window of its own) with OK and Cancel under
// it, window-modal on the window it is begun on. Main thread only.
class QtCaptchaSheet {
public:
    QtCaptchaSheet();
    ~QtCaptchaSheet();
    QtCaptchaSheet(const QtCaptchaSheet&) = delete;
    QtCaptchaSheet& operator=(const QtCaptchaSheet&) = delete;

    QtWebView& web() { return *m_web; }
    QDialog* dialog() const { return m_dialog; }
    QPushButton* okButton() const { return m_ok; }
    void begin(QWidget* on);
    void end();
    // The window it was begun on goes: the sheet stays, on no window.
    void detach();
    std::function<void()> onOK, onCancel;

private:
    QPointer<QDialog> m_dialog;
    std::unique_ptr<QtWebView> m_web;
    QPushButton* m_ok;
};

} // namespace ui
