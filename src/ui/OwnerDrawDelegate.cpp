/*
 * A list delegate that leaves drawing to a callback. paint sets the font, brush and pen from the
 * item's state and palette, calls the callback with the row, and restores the painter. sizeHint
 * fixes every item's height.
 */
#include "OwnerDrawDelegate.h"

#include <QPainter>

#include <utility>

TOwnerDrawDelegate::TOwnerDrawDelegate(int itemHeight, TDrawItem drawItem, QObject* parent)
    : QStyledItemDelegate(parent), itemHeight(itemHeight), drawItem(std::move(drawItem)) {}

void TOwnerDrawDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette::ColorGroup group =
        option.state.testFlag(QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    // save and restore keep the callback's painter changes from reaching the next item.
    painter->save();
    painter->setFont(option.font);
    painter->setBrush(option.palette.brush(group, selected ? QPalette::Highlight : QPalette::Base));
    painter->setPen(
        option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    drawItem(painter, index.row(), option.rect, selected);
    painter->restore();
}

QSize TOwnerDrawDelegate::sizeHint(const QStyleOptionViewItem& option,
                                   const QModelIndex& /*index*/) const {
    return QSize(option.rect.width(), itemHeight);
}
