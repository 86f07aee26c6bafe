#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>

#include "RowList.h"

namespace ui {

// The source's rows as the view knows them. The model keeps its own copy
// of the rows' keys and digests: between two syncs the view is told of
// nothing, and a sync tells it of the rows removed, moved and inserted and
// of the rows whose content changed, so that the selection (and the place
// scrolled to) stays with the row it was on.
class QtRowListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit QtRowListModel(RowSource& source, QObject* parent = nullptr) : QAbstractListModel(parent), m_source(source) {}
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Brings the model in line with the source.
    void sync();
    // Whether the row at place row is still one of the source's after a
    // sync (its key, kept before).
    struct RowId {
        std::uint64_t key = 0;
        std::uint32_t occurrence = 0;
    };
    RowId idOf(int row) const;
    bool holds(const RowId& id) const;
    void rowsChanged(int first, int last);

private:
    // A source's key with its occurrence: two rows that show one thing stay two rows.
    typedef std::pair<std::uint64_t, std::uint32_t> Key;
    std::vector<Key> sourceKeys() const;
    // The rows the view is first told of are the source's as they are then.
    void start() const;
    RowSource& m_source;
    mutable bool m_started = false;
    mutable std::vector<Key> m_keys;
    mutable std::vector<std::uint64_t> m_digests;
};

// Draws each row with the source's drawRow; one delegate serves every row.
class QtRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit QtRowDelegate(RowSource& source, QObject* parent = nullptr) : QStyledItemDelegate(parent), m_source(source) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    RowSource& m_source;
};

// Hands the user's clicks, keys and drops on the list to its handlers.
class QtRowListEvents : public QObject {
    Q_OBJECT
public:
    QtRowListEvents(QListView* view, RowSource& source, RowListHandlers& handlers)
        : QObject(view), m_view(view), m_viewport(view->viewport()), m_source(source), m_handlers(handlers)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QListView* m_view;
    // Kept: the filter also sees the events of the view's own destruction,
    // when asking the view for its viewport is no longer allowed.
    QWidget* m_viewport;
    RowSource& m_source;
    RowListHandlers& m_handlers;
};

// The list view, which lets the source draw over the rows in sight.
class QtRowListView : public QListView {
    Q_OBJECT
public:
    QtRowListView(RowSource& source, QWidget* parent) : QListView(parent), m_source(source) {}

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    RowSource& m_source;
};

// A row list as a list view over a model and one delegate: a refresh
// repaints the rows in sight and nothing else.
class QtRowList : public RowList {
public:
    explicit QtRowList(RowSource& source, QWidget* parent = nullptr);
    ~QtRowList() override;
    void reloadData() override;
    void reloadRows(int first, int last) override;
    int selectedRow() const override;
    void selectRow(int row) override;
    void setHandlers(const RowListHandlers& handlers) override { m_handlers = handlers; }
    double visibleHeight() const override;
    void setFocus() override;
    bool hasFocus() const override;
    QListView* widget() { return m_view; }

private:
    // The model follows the source; a selected row that went takes the
    // selection with it (the view would move it to a neighbour).
    void sync();
    RowListHandlers m_handlers;
    RowSource& m_source;
    QPointer<QListView> m_view;
    QtRowListModel* m_model;
    QtRowDelegate* m_delegate;
};

} // namespace ui
