#include "ShExDriveComboBox.h"

#include "platform/drives/DisplayName.h"
#include "platform/drives/DriveList.h"
#include "platform/win32/VolumeApi.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include <map>

namespace {

constexpr int LetterRole = Qt::UserRole + 1;

// Draws an item as the drive list does everywhere: the icon 2 pixels from the left,
// vertically centred, then the name 6 pixels after the icon, on one line.
class DriveItemDelegate : public QStyledItemDelegate {
public:
    explicit DriveItemDelegate(TShExDriveComboBox* box) : QStyledItemDelegate(box), box_(box) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const bool selected = option.state & QStyle::State_Selected;
        painter->fillRect(option.rect,
                          selected ? option.palette.highlight() : option.palette.base());
        const QRect r = option.rect;
        const int top = (r.top() + r.bottom() + 1 - box_->IconHeight) / 2;
        const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
        icon.paint(painter, QRect(r.left() + 2, top, box_->IconWidth, box_->IconHeight));
        QRect text = r.adjusted(box_->IconWidth + 6, 0, 0, 0);
        painter->setPen(selected ? option.palette.color(QPalette::HighlightedText)
                                 : option.palette.color(QPalette::Text));
        painter->setFont(box_->font());
        painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                          index.data(Qt::DisplayRole).toString());
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(box_->ItemHeight());
        return size;
    }

private:
    TShExDriveComboBox* box_;
};

// A small icon by the kind of the drive: a file system on a block device, a folder or a
// file system without one, a mapped place with nothing mounted.
QIcon DriveIcon(const DriveInfo* info, const QStyle* style) {
    const char* name = "drive-harddisk";
    QStyle::StandardPixmap fallback = QStyle::SP_DriveHDIcon;
    if (info && !info->mounted) {
        name = "drive-removable-media";
        fallback = QStyle::SP_DriveCDIcon;
    } else if (info && info->device.empty()) {
        name = "folder";
        fallback = QStyle::SP_DirIcon;
    }
    return QIcon::fromTheme(QString::fromLatin1(name), style->standardIcon(fallback));
}

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

TShExDriveComboBox::TShExDriveComboBox(QWidget* parent) : QComboBox(parent) {
    setItemDelegate(new DriveItemDelegate(this));
    const int metric = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    IconWidth = metric > 0 ? metric : 16;
    IconHeight = IconWidth;
    UpdateItemHeight();
    BuildList();
    // The user's pick; the selection changing by itself (SetDrive, a rebuild) is no pick.
    connect(this, QOverload<int>::of(&QComboBox::activated), this, [this](int) { Click(); });
}

void TShExDriveComboBox::BuildList() {
    clear();
    const DWORD mask = GetLogicalDrives();
    std::map<char, DriveInfo> infos;
    for (const DriveInfo& info : ListDrives()) {
        infos[info.letter] = info;
    }
    for (int bit = 0; bit < 26; ++bit) {
        if (!(mask & (DWORD(1) << bit))) {
            continue;
        }
        const char letter = static_cast<char>('A' + bit);
        std::string name = GetDriveDisplayName(letter);
        if (name.empty()) {
            name = std::string(1, letter) + ":";
        }
        auto found = infos.find(letter);
        addItem(DriveIcon(found == infos.end() ? nullptr : &found->second, style()),
                QString::fromUtf8(name));
        setItemData(count() - 1, QString(QChar::fromLatin1(letter)), LetterRole);
    }
    setCurrentIndex(-1);
}

void TShExDriveComboBox::showPopup() {
    // Volumes come and go while the window is open (a USB stick plugged in): the list is
    // read again when it opens, and the chosen drive stays chosen if it is still there.
    const char keep = drive_;
    const int before = currentIndex();
    BuildList();
    if (before >= 0) {
        for (int i = 0; i < count(); ++i) {
            if (ItemString(i)[0] == keep) {
                setCurrentIndex(i);
                break;
            }
        }
    }
    QComboBox::showPopup();
}

std::string TShExDriveComboBox::ItemString(int index) const {
    if (index < 0 || index >= count()) {
        return std::string();
    }
    return itemData(index, LetterRole).toString().toStdString() + itemText(index).toStdString();
}

std::string TShExDriveComboBox::GetDisplayText() const {
    const std::string item = ItemString(currentIndex());
    return item.empty() ? item : item.substr(1);
}

void TShExDriveComboBox::SetDrive(char letter) {
    letter = Upper(letter);
    if (letter == drive_) {
        return;
    }
    drive_ = letter;
    for (int i = 0; i < count(); ++i) {
        const std::string item = ItemString(i);
        if (!item.empty() && Upper(item[0]) == drive_) {
            setCurrentIndex(i);
            break;
        }
    }
    Change();
}

void TShExDriveComboBox::Click() {
    if (OnClick) {
        OnClick(*this);
    }
    const std::string item = ItemString(currentIndex());
    if (!item.empty()) {
        SetDrive(item[0]);
    }
}

void TShExDriveComboBox::Change() {
    if (OnChange) {
        OnChange(*this);
    }
}

void TShExDriveComboBox::UpdateItemHeight() {
    itemHeight_ = std::max(QFontMetrics(font()).height(), IconHeight);
    view()->doItemsLayout();
}

void TShExDriveComboBox::changeEvent(QEvent* event) {
    QComboBox::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        UpdateItemHeight();
        BuildList();
    }
}

void TShExDriveComboBox::paintEvent(QPaintEvent*) {
    // The closed box shows the selected item as the list draws it.
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.currentText.clear();
    option.currentIcon = QIcon();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    if (currentIndex() < 0) {
        return;
    }
    const int top = (field.top() + field.bottom() + 1 - IconHeight) / 2;
    itemIcon(currentIndex()).paint(&painter, QRect(field.left() + 2, top, IconWidth, IconHeight));
    painter.setPen(palette().color(QPalette::ButtonText));
    painter.drawText(field.adjusted(IconWidth + 6, 0, 0, 0),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     itemText(currentIndex()));
}
