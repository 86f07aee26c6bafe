/*
 * Puts a RowSource on screen through a Qt list view. The model counts rows from cached keys, while
 * text and drawing are read from the source at the time of the call. A reload compares the cached
 * keys with the source's and signals the difference; until then the view goes on with the old
 * count. Painting runs from the delegate and the view back to the source, and input runs through
 * an event filter to the handlers or to clickRow.
 */
#include "QtRowList.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include <algorithm>
#include <unordered_map>

#include "QtPainter.h"

namespace ui {

QVariant QtRowListModel::data(const QModelIndex& index, int role) const
{
    // The view can ask for a row the source has dropped since the last sync, so the row is checked
    // against the source's count as it is now.
    if (!index.isValid() || index.row() >= m_source.rowCount())
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QString::fromStdString(m_source.rowText(index.row()));
    default:
        return QVariant();
    }
}

// Equal keys are numbered from the top, which keeps the pairs unique: keys 7, 0, 7 give (7,0),
// (0,1), (7,1). When the first of two equal rows goes, the other becomes occurrence 0, and sync
// sees occurrence 1 as gone.
std::vector<QtRowListModel::Key> QtRowListModel::sourceKeys() const
{
    const int n = std::max(0, m_source.rowCount());
    std::vector<Key> keys;
    keys.reserve(static_cast<std::size_t>(n));
    std::unordered_map<std::uint64_t, std::uint32_t> seen;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t k = m_source.rowKey(i);
        // A row without a key is known by its place.
        if (k == 0)
            keys.push_back(Key(0, static_cast<std::uint32_t>(i)));
        else
            keys.push_back(Key(k, seen[k]++));
    }
    return keys;
}

namespace {
// The standard library has no hash for a pair. The product may wrap around and hashes may collide,
// as the map still compares whole pairs.
struct KeyHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint32_t>& k) const
    {
        return std::hash<std::uint64_t>()(k.first * 1000003u + k.second);
    }
};
} // namespace

int QtRowListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    start();
    return static_cast<int>(m_keys.size());
}

void QtRowListModel::start() const
{
    if (m_started)
        return;
    // Set before the source is read, so that a rowCount call made during the reading does not
    // start again.
    m_started = true;
    m_keys = sourceKeys();
    m_digests.clear();
    for (std::size_t i = 0; i < m_keys.size(); ++i)
        m_digests.push_back(m_source.rowDigest(static_cast<int>(i)));
}

// Runs in a fixed order: removals, moves, insertions, then changed content. Each stage changes
// m_keys and m_digests together, so they stay equally long and later stages can build on earlier
// ones. The source must not change meanwhile: its keys are read once at the start, its digests
// later by row.
void QtRowListModel::sync()
{
    if (!m_started) {
        start();
        return;
    }
    const std::vector<Key> next = sourceKeys();
    std::unordered_map<Key, int, KeyHash> nextAt;
    nextAt.reserve(next.size());
    for (std::size_t i = 0; i < next.size(); ++i)
        nextAt[next[i]] = static_cast<int>(i);

    // The rows gone, in runs from the end so that the places before stay.
    for (int i = static_cast<int>(m_keys.size()) - 1; i >= 0;) {
        if (nextAt.count(m_keys[i]) != 0) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && nextAt.count(m_keys[first - 1]) == 0)
            --first;
        // The range is inclusive and must be announced while the rows are still there. Old A B C D
        // against new A D removes 1 to 2 in one step.
        beginRemoveRows(QModelIndex(), first, i);
        m_keys.erase(m_keys.begin() + first, m_keys.begin() + i + 1);
        m_digests.erase(m_digests.begin() + first, m_digests.begin() + i + 1);
        endRemoveRows();
        i = first - 1;
    }

    // The rows that stay, in the source's new order: a move keeps the
    // selection on its row.
    {
        std::unordered_map<Key, int, KeyHash> oldAt;
        oldAt.reserve(m_keys.size());
        for (std::size_t i = 0; i < m_keys.size(); ++i)
            oldAt[m_keys[i]] = static_cast<int>(i);
        std::vector<Key> kept;
        std::vector<std::uint64_t> keptDigests;
        // After the removals each old row finds a place here. Old A B C against new C A X B gives
        // kept C A B and newPlace 1, 2, 0; X waits for the insertions.
        std::vector<int> newPlace(m_keys.size(), -1);
        kept.reserve(m_keys.size());
        keptDigests.reserve(m_keys.size());
        for (const Key& k : next) {
            const auto it = oldAt.find(k);
            if (it == oldAt.end())
                continue;
            newPlace[it->second] = static_cast<int>(kept.size());
            kept.push_back(k);
            keptDigests.push_back(m_digests[it->second]);
        }
        if (kept != m_keys) {
            Q_EMIT layoutAboutToBeChanged();
            // Read after layoutAboutToBeChanged, because the selection model makes its persistent
            // indexes in answer to that signal. They must be moved before layoutChanged, when it
            // reads them back.
            const QModelIndexList from = persistentIndexList();
            QModelIndexList to;
            for (const QModelIndex& i : from)
                to.append(i.isValid() && i.row() < static_cast<int>(newPlace.size())
                              ? createIndex(newPlace[i.row()], i.column())
                              : QModelIndex());
            m_keys.swap(kept);
            m_digests.swap(keptDigests);
            changePersistentIndexList(from, to);
            Q_EMIT layoutChanged();
        }
    }

    // The new rows, in runs at their places. The rows kept are now in the
    // source's order, so every row before i matches.
    for (std::size_t i = 0; i < next.size();) {
        if (i < m_keys.size() && m_keys[i] == next[i]) {
            ++i;
            continue;
        }
        // The run ends before the next kept row: kept A D against new A B C D gives i 1 and last
        // 2. Past the last kept row everything left is one run.
        std::size_t last = i;
        while (last + 1 < next.size() && (i >= m_keys.size() || next[last + 1] != m_keys[i]))
            ++last;
        beginInsertRows(QModelIndex(), static_cast<int>(i), static_cast<int>(last));
        m_keys.insert(m_keys.begin() + static_cast<std::ptrdiff_t>(i), next.begin() + static_cast<std::ptrdiff_t>(i),
                      next.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        std::vector<std::uint64_t> digests;
        for (std::size_t j = i; j <= last; ++j)
            digests.push_back(m_source.rowDigest(static_cast<int>(j)));
        m_digests.insert(m_digests.begin() + static_cast<std::ptrdiff_t>(i), digests.begin(), digests.end());
        endInsertRows();
        i = last + 1;
    }

    // What the rows that stayed show: repainted where it changed.
    int first = -1;
    // Goes one step past the last row, where changed stays false, so that a run reaching the end
    // is still sent.
    for (std::size_t i = 0; i <= m_keys.size(); ++i) {
        bool changed = false;
        if (i < m_keys.size()) {
            const std::uint64_t d = m_source.rowDigest(static_cast<int>(i));
            // A digest of 0 counts as changed at each sync, so such a row is repainted every time.
            changed = d == 0 || d != m_digests[i];
            m_digests[i] = d;
        }
        if (changed && first < 0)
            first = static_cast<int>(i);
        if (!changed && first >= 0) {
            Q_EMIT dataChanged(index(first), index(static_cast<int>(i) - 1));
            first = -1;
        }
    }
}

// A row out of range gives key 0, occurrence 0, which is also the id of a keyless first row, so
// the caller has to check the row itself.
QtRowListModel::RowId QtRowListModel::idOf(int row) const
{
    RowId id;
    start();
    if (row >= 0 && row < static_cast<int>(m_keys.size())) {
        id.key = m_keys[row].first;
        id.occurrence = m_keys[row].second;
    }
    return id;
}

bool QtRowListModel::holds(const RowId& id) const
{
    return std::find(m_keys.begin(), m_keys.end(), Key(id.key, id.occurrence)) != m_keys.end();
}

// Asks for a repaint whatever the digests say and leaves them as they are. With 10 rows, -3 to 50
// becomes 0 to 9, and 12 to 15 gives nothing.
void QtRowListModel::rowsChanged(int first, int last)
{
    const int n = rowCount();
    if (n == 0)
        return;
    first = std::max(0, first);
    last = std::min(n - 1, last);
    if (first > last)
        return;
    Q_EMIT dataChanged(index(first), index(last));
}

// The base class paint is not called, so the selected look is up to the source. The clip keeps a
// row inside its rectangle, and restore lifts it for the next row.
void QtRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    painter->setClipRect(option.rect);
    QtPainter p(*painter);
    const QRect r = option.rect;
    m_source.drawRow(index.row(), p, Rect(r.x(), r.y(), r.width(), r.height()),
                     option.state & QStyle::State_Selected);
    painter->restore();
}

QSize QtRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    return QSize(option.rect.width(), static_cast<int>(m_source.rowHeight()));
}

QtRowList::QtRowList(RowSource& source, QWidget* parent)
    : m_source(source), m_view(new QtRowListView(source, parent)), m_model(new QtRowListModel(source, m_view)),
      m_delegate(new QtRowDelegate(source, m_view))
{
    m_view->setModel(m_model);
    m_view->setItemDelegate(m_delegate);
    // Every row is as high as the source says: the view lays out 1,000
    // rows without asking each for its size.
    m_view->setUniformItemSizes(true);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_view->setAcceptDrops(true);
    m_view->viewport()->setAcceptDrops(true);
    // The filter holds m_handlers by reference, so handlers set later through setHandlers take
    // effect without a new filter. Keys arrive at the view, mouse and drag events at its viewport,
    // hence the two installations.
    QtRowListEvents* events = new QtRowListEvents(m_view, m_source, m_handlers);
    m_view->installEventFilter(events);
    m_view->viewport()->installEventFilter(events);
    QObject::connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, m_view,
                     [this](const QItemSelection&, const QItemSelection&) {
                         if (m_handlers.selectionChanged)
                             m_handlers.selectionChanged();
                     });
}

namespace {
// Local files of a drag, as paths; none when it carries no local file.
std::vector<std::string> droppedPaths(const QMimeData* data)
{
    std::vector<std::string> paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& u : data->urls())
        if (u.isLocalFile())
            paths.push_back(u.toLocalFile().toStdString());
    return paths;
}
} // namespace

// True keeps the event from the view; false lets the view handle it as well, which normal
// selection by mouse relies on.
bool QtRowListEvents::eventFilter(QObject* watched, QEvent* event)
{
    const bool viewport = watched == m_viewport;
    switch (event->type()) {
    case QEvent::KeyPress: {
        if (viewport || (!m_handlers.keyPressed && !m_handlers.copy))
            return false;
        QKeyEvent* k = static_cast<QKeyEvent*>(event);
        if (k->matches(QKeySequence::Copy) && m_handlers.copy) {
            m_handlers.copy();
            return true;
        }
        // The list's delete keys as the characters the handler knows:
        // backspace is Delete (127), the key marked Del is forward delete.
        std::string chars;
        if (k->key() == Qt::Key_Backspace)
            chars = "\x7f";
        else if (k->key() == Qt::Key_Delete)
            chars = "\xef\x9c\xa8";   // U+F728
        else
            chars = k->text().toStdString();
        // Keys without text, such as the arrows, and keys the handler turns down go on to the
        // view.
        return !chars.empty() && m_handlers.keyPressed && m_handlers.keyPressed(chars);
    }
    case QEvent::MouseButtonPress: {
        if (!viewport)
            return false;
        QMouseEvent* m = static_cast<QMouseEvent*>(event);
        if (m->button() == Qt::RightButton) {
            // A right click acts on the row under the pointer alone.
            const QModelIndex i = m_view->indexAt(m->position().toPoint());
            m_view->clearSelection();
            if (i.isValid())
                m_view->setCurrentIndex(i);
        }
        return false;
    }
    case QEvent::MouseButtonRelease: {
        if (!viewport)
            return false;
        QMouseEvent* m = static_cast<QMouseEvent*>(event);
        const QPoint pos = m->position().toPoint();
        const QModelIndex i = m_view->indexAt(pos);
        if (i.isValid() && m->button() == Qt::LeftButton) {
            const QRect r = m_view->visualRect(i);
            // The point is relative to the row: a release at y 53 on a row that starts at 48 gives
            // 5. The row is the one under the release, wherever the button went down.
            m_source.clickRow(i.row(), Point(pos.x() - r.x(), pos.y() - r.y()));
        }
        return false;
    }
    case QEvent::MouseButtonDblClick: {
        if (!viewport || !m_handlers.doubleClicked)
            return false;
        const QModelIndex i = m_view->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        if (i.isValid())
            m_handlers.doubleClicked(i.row());
        return true;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        if (!viewport)
            return false;
        QDropEvent* d = static_cast<QDropEvent*>(event);
        if (droppedPaths(d->mimeData()).empty() || !m_handlers.filesDropped)
            return false;
        d->setDropAction(Qt::CopyAction);
        d->accept();
        return true;
    }
    case QEvent::Drop: {
        if (!viewport)
            return false;
        QDropEvent* d = static_cast<QDropEvent*>(event);
        const std::vector<std::string> paths = droppedPaths(d->mimeData());
        if (paths.empty() || !m_handlers.filesDropped)
            return false;
        if (m_handlers.filesDropped(paths)) {
            d->setDropAction(Qt::CopyAction);
            d->accept();
        } else {
            // Accepted or refused, the drop ends here and the view does not offer it to the model.
            d->ignore();
        }
        return true;
    }
    default:
        return false;
    }
}

// The base class paints the rows first, so the overlay lies on top. It is given the whole viewport
// even when only a part is being repainted.
void QtRowListView::paintEvent(QPaintEvent* e)
{
    QListView::paintEvent(e);
    QPainter painter(viewport());
    QtPainter p(painter);
    const QRect r = viewport()->rect();
    m_source.drawOverlay(p, Rect(r.x(), r.y(), r.width(), r.height()));
}

double QtRowList::visibleHeight() const
{
    return m_view->viewport()->height();
}

void QtRowList::setFocus()
{
    m_view->setFocus(Qt::OtherFocusReason);
}

bool QtRowList::hasFocus() const
{
    return m_view->hasFocus();
}

QtRowList::~QtRowList()
{
    if (m_view && !m_view->parent())
        delete m_view;
}

// The id is taken before the model syncs, because afterwards the same row number may belong to
// another row.
void QtRowList::sync()
{
    const int before = selectedRow();
    const QtRowListModel::RowId selected = m_model->idOf(before);
    m_model->sync();
    if (before >= 0 && !m_model->holds(selected)) {
        // clear also drops the current row, which clearSelection would keep.
        m_view->selectionModel()->clear();
    }
}

void QtRowList::reloadData()
{
    sync();
}

void QtRowList::reloadRows(int first, int last)
{
    m_model->rowsChanged(first, last);
}

int QtRowList::selectedRow() const
{
    // The view's rows are the source's as of the last reload.
    const QModelIndexList sel = m_view->selectionModel()->selectedIndexes();
    return sel.isEmpty() ? -1 : sel.first().row();
}

// A row outside the list, such as -1, clears the selection.
void QtRowList::selectRow(int row)
{
    // A row of the source as it is now: the view learns of its changes first.
    sync();
    if (row < 0 || row >= m_model->rowCount())
        m_view->clearSelection();
    else
        m_view->setCurrentIndex(m_model->index(row));
}

} // namespace ui
