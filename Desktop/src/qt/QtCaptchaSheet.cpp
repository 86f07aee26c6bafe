#include "QtCaptchaSheet.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "QtWebView.h"

namespace ui {

QtCaptchaSheet::QtCaptchaSheet() : m_dialog(new QDialog())
{
    m_dialog->setWindowTitle(QStringLiteral("Verify"));
    m_dialog->setWindowModality(Qt::WindowModal);
    m_dialog->setObjectName(QStringLiteral("captchaSheet"));
    QPalette pal = m_dialog->palette();
    pal.setColor(QPalette::Window, Qt::white);
    m_dialog->setPalette(pal);
    m_dialog->setAutoFillBackground(true);
    QVBoxLayout* layout = new QVBoxLayout(m_dialog);
    m_web.reset(new QtWebView(m_dialog, QtWebView::Profile::Restricted));
    layout->addWidget(m_web->box(), 1);
    QHBoxLayout* buttons = new QHBoxLayout();
    buttons->addStretch();
    QPushButton* cancel = new QPushButton(QStringLiteral("Cancel"), m_dialog);
    m_ok = new QPushButton(QStringLiteral("OK"), m_dialog);
    m_ok->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(m_ok);
    layout->addLayout(buttons);
    m_dialog->resize(420, 360);
    QObject::connect(m_ok, &QPushButton::clicked, m_dialog, [this] {
        if (onOK)
            onOK();
    });
    QObject::connect(cancel, &QPushButton::clicked, m_dialog, [this] {
        if (onCancel)
            onCancel();
    });
    // Escape and the close box cancel, as the Cancel button does.
    QObject::connect(m_dialog, &QDialog::rejected, m_dialog, [this] {
        if (onCancel)
            onCancel();
    });
}

QtCaptchaSheet::~QtCaptchaSheet()
{
    // At once, page first: the web engine wants a page gone before its
    // profile, and a later deletion may come after the engine itself.
    if (m_dialog) {
        QObject::disconnect(m_dialog, nullptr, nullptr, nullptr);
        m_dialog->hide();
        delete m_web->box();
    }
    m_web.reset();
    delete m_dialog;
}

void QtCaptchaSheet::begin(QWidget* on)
{
    // Window-modal on the composer: its parent is the composer window.
    if (on && m_dialog->parentWidget() != on)
        m_dialog->setParent(on, m_dialog->windowFlags());
    m_dialog->show();
    m_dialog->raise();
}

void QtCaptchaSheet::detach()
{
    if (m_dialog && m_dialog->parentWidget()) {
        m_dialog->hide();
        m_dialog->setParent(nullptr, m_dialog->windowFlags());
    }
}

void QtCaptchaSheet::end()
{
    const bool blocked = m_dialog->blockSignals(true);
    m_dialog->hide();
    m_dialog->blockSignals(blocked);
}

} // namespace ui
