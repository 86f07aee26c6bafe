/*
 * Shows a small dialog with two text fields and reports to its owner through two callbacks. OK
 * calls onOK and leaves the dialog open, so the owner can read fullName() and email() first and
 * then call close(). Escape and the close box reach onClose by way of rejected().
 */
#include "QtSenderIdentityWindow.h"

#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

QtSenderIdentityWindow::QtSenderIdentityWindow(const std::string& fullName, const std::string& email)
    : m_dialog(new QDialog())
{
    m_dialog->setWindowTitle(QStringLiteral("My Info"));
    m_dialog->setObjectName(QStringLiteral("senderIdentity"));
    QVBoxLayout* layout = new QVBoxLayout(m_dialog);
    QFormLayout* form = new QFormLayout();
    m_name = new QLineEdit(QString::fromStdString(fullName), m_dialog);
    m_email = new QLineEdit(QString::fromStdString(email), m_dialog);
    form->addRow(QStringLiteral("Full name:"), m_name);
    form->addRow(QStringLiteral("E-mail address:"), m_email);
    layout->addLayout(form);
    QHBoxLayout* buttons = new QHBoxLayout();
    buttons->addStretch();
    m_ok = new QPushButton(QStringLiteral("OK"), m_dialog);
    m_ok->setDefault(true);
    buttons->addWidget(m_ok);
    layout->addLayout(buttons);
    m_dialog->resize(360, 130);
    // The callbacks are looked up when the signal comes, so the owner can set them after
    // construction.
    QObject::connect(m_ok, &QPushButton::clicked, m_dialog, [this] {
        if (onOK)
            onOK();
    });
    QObject::connect(m_dialog, &QDialog::rejected, m_dialog, [this] {
        if (onClose)
            onClose();
    });
}

QtSenderIdentityWindow::~QtSenderIdentityWindow()
{
    if (m_dialog) {
        // Cut first, so that no late rejected() calls into an object being destroyed.
        // deleteLater() lets the dialog finish a signal it may be in the midst of.
        QObject::disconnect(m_dialog, nullptr, nullptr, nullptr);
        m_dialog->hide();
        m_dialog->deleteLater();
    }
}

void QtSenderIdentityWindow::show()
{
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
}

void QtSenderIdentityWindow::close()
{
    // A close by the owner must not be reported as the user's own.
    QObject::disconnect(m_dialog, &QDialog::rejected, nullptr, nullptr);
    m_dialog->hide();
}

bool QtSenderIdentityWindow::isVisible() const { return m_dialog && m_dialog->isVisible(); }

std::string QtSenderIdentityWindow::fullName() const { return m_name->text().toStdString(); }

std::string QtSenderIdentityWindow::email() const { return m_email->text().toStdString(); }

} // namespace ui
