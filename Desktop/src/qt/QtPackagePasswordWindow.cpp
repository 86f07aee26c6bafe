/*
 * Builds a password dialog and passes the user's answer to two handlers. beginSheet shows it and
 * returns at once, without a nested event loop, so the outcome arrives only through onOK or
 * onCancel. The field, label and buttons are children of the dialog and live as long as it does.
 */
#include "QtPackagePasswordWindow.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "QtControls.h"

namespace ui {

QtPackagePasswordWindow::QtPackagePasswordWindow() : m_dialog(new QDialog())
{
    m_dialog->setWindowTitle(QStringLiteral("Package Password"));
    m_dialog->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(m_dialog);
    layout->addWidget(new QLabel(QStringLiteral("This package is protected by a password."), m_dialog));
    m_field = new QLineEdit(m_dialog);
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setObjectName(QStringLiteral("packagePassword"));
    layout->addWidget(m_field);
    m_sender = new QLabel(m_dialog);
    layout->addWidget(m_sender);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), m_dialog);
    m_okButton = new QPushButton(QStringLiteral("OK"), m_dialog);
    // Return pressed in the password field clicks the default button, so it acts as OK.
    m_okButton->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(m_okButton);
    layout->addLayout(buttons);
    m_dialog->setFixedSize(380, 150);
    // Neither button closes the dialog; each only calls its handler. The dialog therefore stays
    // open, with the typed text still readable through password(), until endSheet hides it.
    QObject::connect(m_okButton, &QPushButton::clicked, m_dialog, [this] {
        if (m_ok)
            m_ok();
    });
    QObject::connect(cancel, &QPushButton::clicked, m_dialog, [this] {
        if (m_cancel)
            m_cancel();
    });
    // Escape and the close box cancel, as the Cancel button does.
    QObject::connect(m_dialog, &QDialog::rejected, m_dialog, [this] {
        if (m_cancel)
            m_cancel();
    });
}

QtPackagePasswordWindow::~QtPackagePasswordWindow()
{
    if (m_dialog) {
        QObject::disconnect(m_dialog, nullptr, nullptr, nullptr);
        m_dialog->hide();
        // Deletion is left to the event loop, so the dialog and its buttons outlast a signal that
        // is still being delivered when this object is destroyed. The pointer is tested first
        // because a QPointer turns null if the dialog was deleted elsewhere.
        m_dialog->deleteLater();
    }
}

std::string QtPackagePasswordWindow::password() const { return m_field->text().toStdString(); }

void QtPackagePasswordWindow::clearPassword() { m_field->clear(); }

void QtPackagePasswordWindow::setSenderText(const std::string& text)
{
    // The sender's name comes from the package's sender: never read as markup.
    setPlainText(m_sender, text);
}

void QtPackagePasswordWindow::beginSheet()
{
    m_dialog->show();
    m_dialog->raise();
    m_field->setFocus();
}

void QtPackagePasswordWindow::endSheet(int)
{
    // Hidden without rejected(): the controller already knows the outcome.
    QObject::disconnect(m_dialog, &QDialog::rejected, nullptr, nullptr);
    m_dialog->hide();
}

} // namespace ui
