/*
 * Offers local files for dragging, either from a flat list of one media folder or from a column
 * browser of the home folder. The constructor decides once whether there is a media side, and
 * setDrawerView then shows one view and hides the other. m_source holds the current choice:
 * mediaFiles reads it, and fillMedia turns the result into list items whose stored paths become
 * URLs when they are dragged.
 */
#include "QtComposerDrawer.h"

#include <QColumnView>
#include <QComboBox>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QListWidget>
#include <QMimeData>
#include <QUrl>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <algorithm>

#include "Utilities.h"
#include "ZVNodeInfo.h"

namespace ui {

QtComposerNodeModel::QtComposerNodeModel(QObject* parent) : QFileSystemModel(parent)
{
    // Every entry of a listing (broken links and other odd entries too, shown
    // disabled) but the hidden ones: the filter leaves out QDir::Hidden.
    setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::AllDirs | QDir::System);
    setReadOnly(true);
}

Qt::ItemFlags QtComposerNodeModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = QFileSystemModel::flags(index);
    if (!index.isValid())
        return f;
    // The readable check is made on the path itself and overrides Qt's own flags both ways: an
    // unreadable entry stays visible but cannot be selected or dragged, a readable one can always
    // be dragged.
    ZVNodeInfo node(nullptr, filePath(index).toStdString());
    if (!node.isReadable())
        f &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
    else
        f |= Qt::ItemIsDragEnabled;
    return f;
}

QtComposerDrawer::MediaFolders QtComposerDrawer::defaultMediaFolders()
{
    MediaFolders f;
    f.movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation).toStdString();
    f.music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation).toStdString();
    f.photos = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation).toStdString();
    return f;
}

// The media list drags its files as file addresses, as the file browser does.
class QtComposerMediaList : public QListWidget {
public:
    explicit QtComposerMediaList(QWidget* parent) : QListWidget(parent) {}

protected:
    // Qt calls this when a drag starts. The default data of a list widget is in Qt's private item
    // format, without URLs, so a target that looks for files would find nothing in it. The caller
    // takes ownership of the returned object.
    QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override
    {
        QList<QUrl> urls;
        for (QListWidgetItem* i : items)
            urls << QUrl::fromLocalFile(i->data(Qt::UserRole).toString());
        QMimeData* data = new QMimeData();
        data->setUrls(urls);
        return data;
    }
    QStringList mimeTypes() const override { return {QStringLiteral("text/uri-list")}; }
};

namespace {

bool drawerFolderExists(const std::string& p)
{
    return !p.empty() && QFileInfo(QString::fromStdString(p)).isDir();
}

} // namespace

QtComposerDrawer::QtComposerDrawer(const MediaFolders& folders, const std::string& home, QWidget* parent)
    : QWidget(parent), m_folders(folders), m_home(home), m_path(home), m_source(Movies)
{
    setObjectName(QStringLiteral("composerDrawer"));
    // Set before the first setDrawerView, which reads it. One existing folder of the three is
    // enough, and a folder created later does not change the answer for this drawer.
    m_mediaLoaded = drawerFolderExists(folders.movies) || drawerFolderExists(folders.music) ||
                    drawerFolderExists(folders.photos);
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    m_dropDown = new QComboBox(this);
    m_dropDown->addItem(QStringLiteral("Movies"), int(Movies));
    m_dropDown->addItem(QStringLiteral("Music"), int(Music));
    m_dropDown->addItem(QStringLiteral("Photos"), int(Photos));
    // The separator takes index 3, so the file browser's entry is at index 4 while its tag is 3.
    // Code must go through the item data and not use the index as a tag.
    m_dropDown->insertSeparator(3);
    m_dropDown->addItem(QStringLiteral("File Manager"), int(Finder));
    layout->addWidget(m_dropDown);
    m_media = new QtComposerMediaList(this);
    m_media->setDragEnabled(true);
    m_media->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(m_media, 1);

    m_model = new QtComposerNodeModel(this);
    m_browser = new QColumnView(this);
    m_browser->setModel(m_model);
    m_browser->setDragEnabled(true);
    m_browser->setDragDropMode(QAbstractItemView::DragOnly);
    m_browser->setTextElideMode(Qt::ElideMiddle);
    m_browser->setRootIndex(m_model->setRootPath(QString::fromStdString(home)));
    layout->addWidget(m_browser, 1);
    // A click that leaves several entries selected, or none, keeps the earlier path.
    QObject::connect(m_browser, &QColumnView::clicked, this, [this](const QModelIndex& i) {
        if (m_browser->selectionModel()->selectedIndexes().size() == 1)
            m_path = m_model->filePath(i).toStdString();
    });
    QObject::connect(m_browser, &QColumnView::doubleClicked, this, [this](const QModelIndex& i) {
        if (onOpen)
            onOpen(m_model->filePath(i).toStdString());
    });
    // The activated signal comes from the user's choice and not from setCurrentIndex, so
    // setDrawerView can set the menu without calling itself again.
    QObject::connect(m_dropDown, QOverload<int>::of(&QComboBox::activated), this,
                     [this](int index) { setDrawerView(m_dropDown->itemData(index).toInt()); });

    if (m_mediaLoaded) {
        setDrawerView(Movies);
    } else {
        // Without the media browser only the home folder's browser shows.
        m_dropDown->hide();
        setDrawerView(Finder);
    }
}

void QtComposerDrawer::setDrawerView(int tag)
{
    if (tag < Movies || tag > Finder)
        return;
    // Without a media side each valid tag ends here: setDrawerView(Music) then gives Finder as the
    // source.
    if (tag == Finder || !m_mediaLoaded) {
        m_source = Finder;
        m_media->hide();
        m_browser->show();
    } else {
        m_source = tag;
        // The list is filled from m_source, so the source has to be set first.
        fillMedia();
        m_browser->hide();
        m_media->show();
    }
    // Brings the menu in line when the view was changed by code and not through the menu.
    const int index = m_dropDown->findData(m_source);
    if (index >= 0)
        m_dropDown->setCurrentIndex(index);
}

std::vector<std::string> QtComposerDrawer::mediaFiles() const
{
    std::vector<std::string> out;
    // Finder also falls through to the photos folder here, but the check below returns before it
    // is used.
    const std::string& folder =
        m_source == Movies ? m_folders.movies : m_source == Music ? m_folders.music : m_folders.photos;
    if (m_source == Finder || !drawerFolderExists(folder))
        return out;
    // The media type numbers are ordered differently from Source: movies are 0 as a source but 1
    // as a type, music is 1 and 0, photos are 2 in both.
    const int kind = m_source == Movies ? 1 : m_source == Music ? 0 : 2;
    std::shared_ptr<ZVNodeInfo> root = makeZVNodeInfo(nullptr, folder);
    for (auto& n : root->visibleSubNodes())
        if (!n->isDirectory() && n->isReadable() && ZVMediaTypeForExtension(n->relativePath()) == kind)
            out.push_back(n->absolutePath());
    // Sorted by the bytes of the full path, so capital ASCII letters come before small ones.
    std::sort(out.begin(), out.end());
    return out;
}

void QtComposerDrawer::fillMedia()
{
    m_media->clear();
    QFileIconProvider icons;
    for (const std::string& p : mediaFiles()) {
        const QFileInfo info(QString::fromStdString(p));
        // Giving the list as parent adds the item to it and makes the list its owner; clear
        // deletes the items of the last fill.
        QListWidgetItem* item = new QListWidgetItem(icons.icon(info), info.fileName(), m_media);
        item->setData(Qt::UserRole, QString::fromStdString(p));
    }
}

} // namespace ui
