#include "IconCache.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QIcon>

namespace ui {

namespace {
QMutex g_iconCacheLock;
IconCache* g_iconCache = nullptr;
} // namespace

IconCache& IconCache::sharedInstance()
{
    QMutexLocker lock(&g_iconCacheLock);
    if (!g_iconCache)
        g_iconCache = new IconCache();
    return *g_iconCache;
}

QPixmap IconCache::iconForExtension(const std::string& extension, int size)
{
    auto it = m_icons.find(extension);
    if (it != m_icons.end())
        return it->second;
    // The icon of the type such a file has, found by name alone: no file is read.
    const QString name = QStringLiteral("file.") + QString::fromStdString(extension);
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull())
        icon = QFileIconProvider().icon(QFileIconProvider::File);
    const QPixmap pixmap = icon.pixmap(size, size);
    m_icons[extension] = pixmap;
    return pixmap;
}

} // namespace ui
