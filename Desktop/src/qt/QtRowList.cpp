#include "QtRowList.h"

#include <QPainter>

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
    : m_source(source), m_view(new QListView(parent)), m_model(new QtRowListModel(source, m_view)),
      m_delegate(new QtRowDelegate(source, m_view))
{
    m_view->setModel(m_model);
    m_view->setItemDelegate(m_delegate);
    // Every row is as high as the source says: the view lays out 1,000
    // rows without asking each for its size.
    m_view->setUniformItemSizes(true);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
}

QtRowList::~QtRowList()
{
    if (!m_view->parent())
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
