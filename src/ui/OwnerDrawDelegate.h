// Lets a window draw the items of its list itself, at a fixed item height: the delegate
// only prepares the painter and hands the item's index and rectangle to the window.
#pragma once

#include <QStyledItemDelegate>

#include <functional>

class TOwnerDrawDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // painter has the item's font, the selection colours as pen (text) and brush (background).
    using TDrawItem =
        std::function<void(QPainter* painter, int index, const QRect& rect, bool selected)>;

    TOwnerDrawDelegate(int itemHeight, TDrawItem drawItem, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    int itemHeight;
    TDrawItem drawItem;
};
