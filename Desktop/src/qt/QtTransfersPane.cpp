/*
 * Builds the upload settings and a sheet for the peer port and proxy, and turns what the user does
 * into Action values for one handler. Several fields are bound to preference keys; the proxy
 * choice and the password are not, so they are carried by selectProxyItem(), selectedProxyTag(),
 * setPassword() and password(). The sheet's buttons only report: the sheet is shown by
 * beginAdvancedSheet() and hidden by endAdvancedSheet().
 */
#include "QtTransfersPane.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace ui {

QtTransfersPane::QtTransfersPane() : QtPaneOf<TransfersPaneView>(520, 200)
{
    QVBoxLayout* outer = new QVBoxLayout(m_widget);
    QGroupBox* upload = new QGroupBox(QStringLiteral("Upload"), m_widget);
    QHBoxLayout* u = new QHBoxLayout(upload);
    m_limit = new QCheckBox(QStringLiteral("Limit upload speed to"), upload);
    m_bandwidth = new QSpinBox(upload);
    // Starts at 1 because having no limit is the check box's business, not a value of 0.
    m_bandwidth->setRange(1, 1048576);
    u->addWidget(m_limit);
    u->addWidget(m_bandwidth);
    u->addWidget(new QLabel(QStringLiteral("KB/s"), upload));
    u->addStretch();
    outer->addWidget(upload);
    QHBoxLayout* adv = new QHBoxLayout();
    adv->addWidget(new QLabel(QStringLiteral("Peer port and proxy:"), m_widget));
    adv->addStretch();
    m_advanced = new QPushButton(QStringLiteral("Advanced..."), m_widget);
    adv->addWidget(m_advanced);
    outer->addLayout(adv);
    outer->addStretch();
    bindCheckBox("kLimitUploadSpeed", m_limit);
    bindNumber("kUploadBandwidth", m_bandwidth);

    // A child of the pane's widget, so Qt deletes it along with that widget.
    m_sheet = new QDialog(m_widget);
    m_sheet->setWindowTitle(QStringLiteral("Advanced"));
    m_sheet->setWindowModality(Qt::WindowModal);
    QVBoxLayout* sv = new QVBoxLayout(m_sheet);
    QFormLayout* f = new QFormLayout();
    m_port = new QSpinBox(m_sheet);
    m_port->setRange(0, 65535);
    f->addRow(QStringLiteral("Peer port:"), m_port);
    m_proxy = new QComboBox(m_sheet);
    // Each item carries a tag as its data, and selectedProxyTag() returns that tag.
    // selectProxyItem() goes by position instead; the two agree at 0, 1 and 2, so a new order of
    // items would part them.
    m_proxy->addItem(QStringLiteral("No proxy"), 0);
    m_proxy->addItem(QStringLiteral("The system's proxy"), 1);
    m_proxy->addItem(QStringLiteral("This proxy:"), 2);
    f->addRow(QStringLiteral("Proxy:"), m_proxy);
    QLineEdit* host = new QLineEdit(m_sheet);
    f->addRow(QStringLiteral("Host:"), host);
    QSpinBox* proxyPort = new QSpinBox(m_sheet);
    proxyPort->setRange(0, 65535);
    f->addRow(QStringLiteral("Port:"), proxyPort);
    QLineEdit* user = new QLineEdit(m_sheet);
    f->addRow(QStringLiteral("User name:"), user);
    m_password = new QLineEdit(m_sheet);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setObjectName(QStringLiteral("proxyPassword"));
    f->addRow(QStringLiteral("Password:"), m_password);
    sv->addLayout(f);
    QHBoxLayout* buttons = new QHBoxLayout();
    buttons->addStretch();
    m_cancel = new QPushButton(QStringLiteral("Cancel"), m_sheet);
    QPushButton* ok = new QPushButton(QStringLiteral("OK"), m_sheet);
    ok->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(ok);
    sv->addLayout(buttons);
    bindNumber("kDefaultPort", m_port);
    bindText("kProxyHost", host);
    bindNumber("kProxyPort", proxyPort);
    bindText("kProxyUsername", user);

    // Comes on Enter or when the field loses focus, so typing 250 is not reported as 2, 25 and
    // 250.
    QObject::connect(m_bandwidth, &QSpinBox::editingFinished, m_widget, [this] { act(ThrottleUpload); });
    QObject::connect(m_limit, &QCheckBox::clicked, m_widget, [this] { act(ToggleUpload); });
    QObject::connect(m_advanced, &QPushButton::clicked, m_widget, [this] { act(ShowAdvanced); });
    // activated() comes from the user's choice only, so selectProxyItem() sets off no action. The
    // overload is named because some Qt versions also have one that takes a string.
    QObject::connect(m_proxy, QOverload<int>::of(&QComboBox::activated), m_widget, [this](int) { act(ToggleProxy); });
    QObject::connect(ok, &QPushButton::clicked, m_widget, [this] { act(OKAdvanced); });
    QObject::connect(m_cancel, &QPushButton::clicked, m_widget, [this] { act(CancelAdvanced); });
    // Escape and the close box cancel, as the Cancel button does.
    QObject::connect(m_sheet, &QDialog::rejected, m_widget, [this] { act(CancelAdvanced); });
}

QtTransfersPane::~QtTransfersPane()
{
    // Cut before the members go, so that a late rejected() cannot reach act(). The sheet is null
    // here if Qt has already deleted it.
    if (m_sheet)
        QObject::disconnect(m_sheet, nullptr, nullptr, nullptr);
}

long long QtTransfersPane::uploadBandwidth() const { return m_bandwidth->value(); }
bool QtTransfersPane::uploadLimited() const { return m_limit->isChecked(); }
void QtTransfersPane::setPassword(const std::string& text) { m_password->setText(QString::fromStdString(text)); }
std::string QtTransfersPane::password() const { return m_password->text().toStdString(); }

void QtTransfersPane::selectProxyItem(int index)
{
    // An index out of range would clear the selection, and selectedProxyTag() would then read 0,
    // the tag of "No proxy".
    if (index >= 0 && index < m_proxy->count())
        m_proxy->setCurrentIndex(index);
}

int QtTransfersPane::selectedProxyTag() const { return m_proxy->currentData().toInt(); }

void QtTransfersPane::beginAdvancedSheet()
{
    // Returns at once, unlike exec(); the outcome comes later as OKAdvanced or CancelAdvanced.
    m_sheet->show();
    m_sheet->raise();
}

void QtTransfersPane::endAdvancedSheet()
{
    // Hidden without rejected(): the controller already knows the outcome.
    QObject::disconnect(m_sheet, &QDialog::rejected, nullptr, nullptr);
    m_sheet->hide();
    // Connected anew for the next opening; without it, Escape would close the sheet unreported.
    QObject::connect(m_sheet, &QDialog::rejected, m_widget, [this] { act(CancelAdvanced); });
}

bool QtTransfersPane::advancedSheetOpen() const { return m_sheet && m_sheet->isVisible(); }

} // namespace ui
