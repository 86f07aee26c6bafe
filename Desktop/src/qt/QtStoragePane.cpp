/*
 * Lays out the storage preferences in three groups. The two folder choosers work on objects passed
 * in by the caller and share one folder dialog that the pane owns. The cache limit is bound to its
 * preference key, while the four clearing buttons go through act() to the handler set by
 * onAction().
 */
#include "QtStoragePane.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "FolderChooserPopupButton.h"
#include "QtControls.h"
#include "QtFolderChooser.h"
#include "QtFolderDialog.h"

namespace ui {

QtStoragePane::QtStoragePane(FolderChooserPopupButton& download, FolderChooserPopupButton& channel)
    : QtPaneOf<StoragePaneView>(520, 330), m_dialog(new QtFolderDialog())
{
    // One dialog serves both; m_dialog keeps the ownership and the two objects get a plain
    // pointer.
    download.setFolderDialog(m_dialog.get());
    channel.setFolderDialog(m_dialog.get());
    QVBoxLayout* outer = new QVBoxLayout(m_widget);
    QGroupBox* folders = new QGroupBox(QStringLiteral("Folders"), m_widget);
    QFormLayout* f = new QFormLayout(folders);
    m_download = new QtFolderChooser(download, folders);
    m_channel = new QtFolderChooser(channel, folders);
    f->addRow(QStringLiteral("Save received packages in:"), m_download);
    f->addRow(QStringLiteral("Save channel packages in:"), m_channel);
    outer->addWidget(folders);

    QGroupBox* cache = new QGroupBox(QStringLiteral("Cache"), m_widget);
    QFormLayout* c = new QFormLayout(cache);
    // Made without a parent: addRow() below hands this layout to the form, which then owns it.
    QHBoxLayout* size = new QHBoxLayout();
    QSpinBox* limit = new QSpinBox(cache);
    // Set before the binding below, since a spin box stops at 99 by default and would cut a larger
    // value.
    limit->setRange(0, 1000000);
    size->addWidget(limit);
    size->addWidget(new QLabel(QStringLiteral("MB"), cache));
    size->addStretch();
    c->addRow(QStringLiteral("Cache size:"), size);
    QHBoxLayout* used = new QHBoxLayout();
    // Shown until setUsedCache() brings the real figures.
    m_used = newPlainLabel("0 MB (0%)", cache);
    used->addWidget(m_used);
    used->addStretch();
    QPushButton* clearCache = new QPushButton(QStringLiteral("Clear Cache"), cache);
    used->addWidget(clearCache);
    c->addRow(QStringLiteral("Used:"), used);
    outer->addWidget(cache);
    bindNumber("kCacheSize", limit);

    QGroupBox* history = new QGroupBox(QStringLiteral("History"), m_widget);
    QHBoxLayout* h = new QHBoxLayout(history);
    QPushButton* received = new QPushButton(QStringLiteral("Clear Received"), history);
    QPushButton* sent = new QPushButton(QStringLiteral("Clear Sent"), history);
    QPushButton* rss = new QPushButton(QStringLiteral("Clear Channels"), history);
    h->addWidget(received);
    h->addWidget(sent);
    h->addWidget(rss);
    outer->addWidget(history);
    outer->addStretch();

    // act() looks the handler up at the click, so onAction() may come later. With m_widget as
    // context, the connections end when the widget does.
    QObject::connect(received, &QPushButton::clicked, m_widget, [this] { act(ClearReceived); });
    QObject::connect(sent, &QPushButton::clicked, m_widget, [this] { act(ClearSent); });
    QObject::connect(rss, &QPushButton::clicked, m_widget, [this] { act(ClearRss); });
    QObject::connect(clearCache, &QPushButton::clicked, m_widget, [this] { act(ClearCache); });
}

// Defined here, where QtFolderDialog is a complete type: the header only declares it, and the
// unique_ptr could not delete it there.
QtStoragePane::~QtStoragePane() {}

void QtStoragePane::setUsedCache(const std::string& text) { setPlainText(m_used, text); }
std::string QtStoragePane::usedCache() const { return m_used->text().toStdString(); }

void QtStoragePane::refreshChoosers()
{
    m_download->refresh();
    m_channel->refresh();
}

} // namespace ui
