/*
 * Builds a fixed-size dialog once and passes its button clicks to handlers that the owner sets. A
 * button only calls its handler, so the owner decides whether the window closes. showKey() sets
 * m_open and closed() clears it, which ties the close handler to a showing of the window.
 */
#include "QtExpiredWindow.h"

#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

// The dialog has no parent, so the destructor has to dispose of it.
QtExpiredWindow::QtExpiredWindow() : m_dialog(new QDialog())
{
    m_dialog->setWindowTitle(QStringLiteral("Package Expired"));
    auto* layout = new QVBoxLayout(m_dialog);
    auto* title = new QLabel(QStringLiteral("This package has expired."), m_dialog);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    m_packageName = new QLabel(m_dialog);
    m_packageName->setObjectName(QStringLiteral("expiredPackageName"));
    // A package's name comes from its sender: shown as text, never markup.
    m_packageName->setTextFormat(Qt::PlainText);
    layout->addWidget(m_packageName);
    m_description = new QLabel(m_dialog);
    m_description->setTextFormat(Qt::PlainText);
    m_description->setWordWrap(true);
    m_description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(m_description, 1);
    auto* buttons = new QHBoxLayout();
    m_explainLink = new QPushButton(QStringLiteral("Why do packages expire?"), m_dialog);
    m_explainLink->setFlat(true);
    m_explainLink->setCursor(Qt::PointingHandCursor);
    m_explainLink->setStyleSheet(QStringLiteral("color: #1a4fc4; text-decoration: underline; border: none;"));
    buttons->addWidget(m_explainLink);
    buttons->addStretch();
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), m_dialog);
    m_okButton = new QPushButton(QStringLiteral("OK"), m_dialog);
    m_okButton->setDefault(true);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_okButton);
    layout->addLayout(buttons);
    m_dialog->setFixedSize(400, 200);
    // The handler is read at the click, so it can be set or replaced after construction, and a
    // click without one does nothing.
    QObject::connect(m_okButton, &QPushButton::clicked, m_dialog, [this] {
        if (m_ok)
            m_ok();
    });
    QObject::connect(m_cancelButton, &QPushButton::clicked, m_dialog, [this] {
        if (m_cancel)
            m_cancel();
    });
    QObject::connect(m_explainLink, &QPushButton::clicked, m_dialog, [this] {
        if (m_explain)
            m_explain();
    });
    // The close box and Escape end the dialog: the window is closed.
    QObject::connect(m_dialog, &QDialog::finished, m_dialog, [this](int) { closed(); });
}

QtExpiredWindow::~QtExpiredWindow()
{
    if (m_dialog) {
        // The connected lambdas hold this object, and the dialog lives on until the event loop
        // deletes it, so the connections are cut first.
        QObject::disconnect(m_dialog, nullptr, nullptr, nullptr);
        m_dialog->hide();
        // Deletion is put off because a handler may let go of this window while one of the
        // dialog's signals is still running.
        m_dialog->deleteLater();
    }
}

void QtExpiredWindow::setPackageName(const std::string& name) { m_packageName->setText(QString::fromStdString(name)); }

void QtExpiredWindow::setDescription(const std::string& text)
{
    m_description->setText(QString::fromStdString(text));
}

void QtExpiredWindow::setOKHidden(bool hidden) { m_okButton->setVisible(!hidden); }

void QtExpiredWindow::showKey()
{
    m_open = true;
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
}

void QtExpiredWindow::close()
{
    // Hiding a QDialog does not emit finished, so closed() is called by hand.
    m_dialog->hide();
    closed();
}

void QtExpiredWindow::closed()
{
    if (!m_open)
        return;
    // Cleared before the handler runs, so a close() from inside it returns at the check above.
    m_open = false;
    if (m_closed) {
        // The copy keeps the function alive if the handler destroys this object, and no member is
        // touched afterwards.
        std::function<void()> handler = m_closed;
        handler();   // may let go of this window
    }
}

} // namespace ui
