#pragma once

// Private to the task panel and its tests.

#include <QColor>
#include <QHash>
#include <QHeaderView>
#include <QList>
#include <QStyledItemDelegate>
#include <QTableWidget>

#include <map>

// The task table's column header. A stock header re-sizes every sized
// section after each cell change; here the table tells it when a section's
// widest cell changed (EmptyStateTaskTable), so a change that leaves every
// width as it was costs no re-sizing.
class TaskTableHeader : public QHeaderView
{
    Q_OBJECT

public:
    using QHeaderView::QHeaderView;

protected:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles) override;
};

// The task table: paints the "emptyStateText" property while it has no rows.
//
// Columns named by setMeasuredColumns keep the width of every cell, measured
// once when the cell is inserted or its text changes (once per distinct text
// of a cell without font or icon), and answer sizeHintForColumn with the
// widest of them. A header that resizes such a column to its contents
// then asks no cell again: every cell change of a large folder's table used to
// re-measure a sample of rows in each sized column.
class EmptyStateTaskTable : public QTableWidget
{
    Q_OBJECT

public:
    EmptyStateTaskTable(int rows, int columns, QWidget *parent = nullptr);

    void setMeasuredColumns(const QList<int> &columns);
    int sizeHintForColumn(int column) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct MeasuredColumn
    {
        int column = 0;
        QList<int> rowWidths;
        std::map<int, int> widthCounts; // width -> cells of that width
        QHash<QString, int> textWidths; // plain cells: width by text
    };

    void measureAll() const;
    void measureCells(int firstRow, int lastRow, int firstColumn, int lastColumn, bool resizeHeader) const;
    void insertRows(int first, int last);
    void removeRows(int first, int last);
    static void count(MeasuredColumn &measured, int width, int change);

    mutable QList<MeasuredColumn> m_measured;
    mutable bool m_measuredStale = true;
};

// The state column: a selected row keeps the state's own colour.
class StatusTextDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

namespace TaskPanelColours {
inline const QColor completed{0x18, 0x79, 0x4e};
inline const QColor failed{0xb4, 0x23, 0x18};
inline const QColor running{0x3d, 0x49, 0xb9};
inline const QColor other{0x66, 0x70, 0x85};
inline const QColor emptyText{0x92, 0x99, 0xa7};
} // namespace TaskPanelColours
