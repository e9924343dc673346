#pragma once

// Private to the task panel and its tests.

#include <QColor>
#include <QStyledItemDelegate>
#include <QTableWidget>

// The task table: paints the "emptyStateText" property while it has no rows.
class EmptyStateTaskTable : public QTableWidget
{
    Q_OBJECT

public:
    using QTableWidget::QTableWidget;

protected:
    void paintEvent(QPaintEvent *event) override;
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
