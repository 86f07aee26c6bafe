#include "QtRowList.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include "QtPainter.h"

namespace ui {

void QtRowListModel::reset()
{
    beginResetModel();
    endResetModel();
}

void QtRowListModel::rowsChanged(int first, int last)
{
    const int n = m_source.rowCount();
    if (n == 0)
        return;
    first = std::max(0, first);
    last = std::min(n - 1, last);
    if (first > last)
        return;
    Q_EMIT dataChanged(index(first), index(last));
}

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
            d->ignore();
        }
        return true;
    }
    default:
        return false;
    }
}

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

void QtRowList::reloadData()
{
    m_model->reset();
}

void QtRowList::reloadRows(int first, int last)
{
    m_model->rowsChanged(first, last);
}

int QtRowList::selectedRow() const
{
    const QModelIndexList sel = m_view->selectionModel()->selectedIndexes();
    return sel.isEmpty() ? -1 : sel.first().row();
}

void QtRowList::selectRow(int row)
{
    if (row < 0 || row >= m_source.rowCount())
        m_view->clearSelection();
    else
        m_view->setCurrentIndex(m_model->index(row));
}

} // namespace ui
