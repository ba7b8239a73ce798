#include "ShExDriveComboBox.h"

#include "platform/drives/DisplayName.h"
#include "platform/drives/DriveList.h"
#include "platform/drives/MountMonitor.h"
#include "platform/util/SizeText.h"
#include "platform/win32/VolumeApi.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include <map>

namespace {

constexpr int LetterRole = Qt::UserRole + 1;
constexpr int DetailRole = Qt::UserRole + 2;
// Between the name and the detail after it.
constexpr int DetailGap = 12;

// The name, then the detail in the muted colour, cut at its end (the size and the device
// come first) to what the rectangle holds.
void DrawNameAndDetail(QPainter* painter, const QRect& rect, const QString& name,
                       const QString& detail, const QColor& text, const QColor& muted) {
    painter->setPen(text);
    painter->drawText(rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, name);
    if (detail.isEmpty()) {
        return;
    }
    const QFontMetrics metrics(painter->font());
    const QRect rest = rect.adjusted(metrics.horizontalAdvance(name) + DetailGap, 0, 0, 0);
    if (rest.width() <= 0) {
        return;
    }
    painter->setPen(muted);
    painter->drawText(rest, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                      metrics.elidedText(detail, Qt::ElideRight, rest.width()));
}

QColor Muted(const QPalette& palette, bool selected) {
    QColor color = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    color.setAlphaF(0.65f);
    return color;
}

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
        painter->setFont(box_->font());
        DrawNameAndDetail(
            painter, text, index.data(Qt::DisplayRole).toString(),
            index.data(DetailRole).toString(),
            option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text),
            Muted(option.palette, selected));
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

// What a Linux user knows the volume by, in the units of the drive list everywhere.
std::string Detail(const DriveInfo* info) {
    if (!info) {
        return std::string();
    }
    if (!info->mounted) {
        return "nothing mounted at " + info->mountPoint;
    }
    std::string detail;
    if (info->sizeBytes > 0) {
        detail = SizeText(info->sizeBytes, SizeUnits::Binary) + "  ";
    }
    if (!info->device.empty()) {
        detail += info->device + "  ";
    }
    return detail + info->mountPoint;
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
    // Volumes come and go while the window is open (a USB stick plugged in): the list
    // follows the mount table, and is not read again on every drop-down.
    if (auto monitor = MountMonitor::Open()) {
        monitor_ = std::move(*monitor);
        notifier_ = new QSocketNotifier(monitor_->Fd(), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] {
            if (monitor_->TakeChanges()) {
                RefreshList();
            }
        });
    }
}

TShExDriveComboBox::~TShExDriveComboBox() = default;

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
        const DriveInfo* info = found == infos.end() ? nullptr : &found->second;
        addItem(DriveIcon(info, style()), QString::fromUtf8(name));
        setItemData(count() - 1, QString(QChar::fromLatin1(letter)), LetterRole);
        setItemData(count() - 1, QString::fromUtf8(Detail(info)), DetailRole);
    }
    setCurrentIndex(-1);
}

void TShExDriveComboBox::RefreshList() {
    const char keep = drive_;
    const bool selected = currentIndex() >= 0;
    BuildList();
    if (selected) {
        for (int i = 0; i < count(); ++i) {
            if (ItemString(i)[0] == keep) {
                setCurrentIndex(i);
                break;
            }
        }
    }
    update();
    if (OnListChanged) {
        OnListChanged(*this);
    }
}

std::string TShExDriveComboBox::ItemDetail(int index) const {
    if (index < 0 || index >= count()) {
        return std::string();
    }
    return itemData(index, DetailRole).toString().toStdString();
}

void TShExDriveComboBox::showPopup() {
    // The list is as wide as its widest item, so no name or mount point is cut off.
    const QFontMetrics metrics(font());
    int widest = width();
    for (int i = 0; i < count(); ++i) {
        const QString detail = itemData(i, DetailRole).toString();
        widest = std::max(widest, IconWidth + 6 + metrics.horizontalAdvance(itemText(i)) +
                                      (detail.isEmpty() ? 0 : DetailGap) +
                                      metrics.horizontalAdvance(detail) + 24);
    }
    view()->setMinimumWidth(widest);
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
    DrawNameAndDetail(&painter, field.adjusted(IconWidth + 6, 0, 0, 0), itemText(currentIndex()),
                      itemData(currentIndex(), DetailRole).toString(),
                      palette().color(QPalette::ButtonText), Muted(palette(), false));
}
