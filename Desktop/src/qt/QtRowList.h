#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include "RowList.h"

namespace ui {

class QtRowListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit QtRowListModel(RowSource& source, QObject* parent = nullptr) : QAbstractListModel(parent), m_source(source) {}
    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : m_source.rowCount();
    }
    QVariant data(const QModelIndex&, int) const override { return QVariant(); }
    void reset();
    void rowsChanged(int first, int last);

private:
    RowSource& m_source;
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
    QListView* widget() { return m_view; }

private:
    RowSource& m_source;
    QListView* m_view;
    QtRowListModel* m_model;
    QtRowDelegate* m_delegate;
};

} // namespace ui
