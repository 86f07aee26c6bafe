#pragma once

#include <QFileSystemModel>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QColumnView;
class QComboBox;
class QListWidget;

namespace ui {

// The file browser's entries: the home folder's tree without hidden
// entries; an entry that cannot be read is shown disabled.
class QtComposerNodeModel : public QFileSystemModel {
public:
    explicit QtComposerNodeModel(QObject* parent = nullptr);
    Qt::ItemFlags flags(const QModelIndex& index) const override;
};

// The composer's drawer: the media browser (movies, music and photos of
// the user's media folders) with its source menu where those folders
// exist, otherwise a column browser of the home folder. Files are dragged
// from either onto the composer's list. Main thread only.
class QtComposerDrawer : public QWidget {
public:
    enum Source { Movies = 0, Music = 1, Photos = 2, Finder = 3 };
    // The media folders: the user's movies, music and pictures (the tests
    // give their own); a folder that does not exist gives nothing.
    struct MediaFolders {
        std::string movies, music, photos;
    };
    static MediaFolders defaultMediaFolders();

    QtComposerDrawer(const MediaFolders& folders, const std::string& home, QWidget* parent = nullptr);

    // The media browser loads when one of its folders exists.
    bool mediaBrowserLoaded() const { return m_mediaLoaded; }
    // The source menu's tags: 0 to 2 show that kind of media, 3 the file
    // browser; other tags do nothing.
    void setDrawerView(int tag);
    int source() const { return m_source; }
    // The paths the media browser lists for its source now.
    std::vector<std::string> mediaFiles() const;
    // The file browser's selected path (the home folder at first).
    const std::string& path() const { return m_path; }
    void setSelectedPath(const std::string& path) { m_path = path; }

    QComboBox* mediaDropDown() const { return m_dropDown; }
    QListWidget* mediaBrowser() const { return m_media; }
    QColumnView* fileBrowser() const { return m_browser; }
    QtComposerNodeModel* nodeModel() const { return m_model; }
    // A double click in the browser opens the file in its own application.
    std::function<void(const std::string&)> onOpen;

private:
    void fillMedia();

    MediaFolders m_folders;
    std::string m_home, m_path;
    bool m_mediaLoaded;
    int m_source;
    QComboBox* m_dropDown;
    QListWidget* m_media;
    QColumnView* m_browser;
    QtComposerNodeModel* m_model;
};

} // namespace ui
