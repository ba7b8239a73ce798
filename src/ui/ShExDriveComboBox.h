// The drop-down list of drives on the main window: one item per drive letter the system
// reports, drawn as a small icon by drive kind and the drive's display name, followed by
// what a Linux user knows the volume by (size, device, mount point). It keeps the letter of
// the chosen drive, and follows mounts and unmounts while it exists.
#pragma once

#include <QComboBox>

#include <functional>
#include <memory>
#include <string>

class MountMonitor;
class QSocketNotifier;

class TShExDriveComboBox : public QComboBox {
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(TShExDriveComboBox& sender)>;

    explicit TShExDriveComboBox(QWidget* parent = nullptr);
    ~TShExDriveComboBox() override;

    // Letter of the chosen drive, upper case; 0 until a drive is chosen.
    char Drive() const { return drive_; }
    // Chooses a drive by letter (either case). Nothing happens when it is the chosen one;
    // otherwise Drive changes, the drive's item (if listed) is selected and OnChange is
    // raised, also when no item matched.
    void SetDrive(char letter);
    // The display name of the selected item; empty when none is selected.
    std::string GetDisplayText() const;
    // The selected item's string: its letter followed by its display name.
    std::string ItemString(int index) const;
    // What the item shows after the name: "48.0 MiB  /dev/sdb1  /media/stick", or where
    // nothing is mounted.
    std::string ItemDetail(int index) const;

    // Rebuilds the list from the drives the system reports now; no item is selected.
    void BuildList();
    // Rebuilds the list after the mounts changed; the chosen drive stays selected while it
    // is listed. Raises OnListChanged.
    void RefreshList();
    // Whether the list follows the mount table by itself (the kernel's table can be watched).
    bool FollowsMounts() const { return notifier_ != nullptr; }
    TNotifyEvent OnListChanged;
    // Item height: the larger of the font's height and the small-icon height.
    void UpdateItemHeight();
    int ItemHeight() const { return itemHeight_; }

    // What the user's pick does: OnClick first, then SetDrive with the item's letter.
    void Click();

    TNotifyEvent OnChange; // raised by SetDrive only
    TNotifyEvent OnClick;  // the user picked an item

    int IconWidth = 16;
    int IconHeight = 16;

    void showPopup() override;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void Change();

    char drive_ = 0;
    int itemHeight_ = 16;
    std::unique_ptr<MountMonitor> monitor_;
    QSocketNotifier* notifier_ = nullptr;
};
