/*
 * Tests the drive picker on drives mapped to temporary folders: the list and its item texts, which
 * events each kind of choice raises and in what order, the text shown, and the item height under
 * large and small fonts. The fixture maps A:, C: and D: before each test, and every box built in a
 * test lists those drives. A last test, which needs a loop volume, checks the detail line of an
 * item. It then checks that an unmount updates the list while the chosen drive stays chosen.
 */
#include "ui/ShExDriveComboBox.h"

#include "DialogDriver.h"
#include "TestEnvironment.h"

#include <QAbstractItemView>
#include <QFontMetrics>

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

// Drives A, C and D mapped to folders of their own.
class DrivePicker : public ::testing::Test {
protected:
    void SetUp() override {
        // The folders are made before they are mapped, so each mapping names a folder that exists.
        for (const char* name : {"floppy", "system", "data"}) {
            std::string path = folders.Path() + "/" + name;
            mkdir(path.c_str(), 0755);
        }
        config.MapDrive('A', folders.Path() + "/floppy");
        config.MapDrive('C', folders.Path() + "/system");
        config.MapDrive('D', folders.Path() + "/data");
    }
    // Members are destroyed in reverse order, so config, and with it the mappings, goes before the
    // folders.
    ScopedTempDir folders;
    ScopedConfigDir config;
};

TEST_F(DrivePicker, ListsEveryDriveInLetterOrderShowingOnlyItsName) {
    TShExDriveComboBox box;
    ASSERT_EQ(box.count(), 3);
    // ItemString puts the drive letter in front of the shown text, which is the folder name
    // followed by the letter in parentheses.
    EXPECT_EQ(box.ItemString(0), "Afloppy (A:)");
    EXPECT_EQ(box.ItemString(1), "Csystem (C:)");
    EXPECT_EQ(box.ItemString(2), "Ddata (D:)");
    EXPECT_EQ(box.itemText(2).toStdString(), "data (D:)"); // the letter is never shown
    // A new box selects nothing: Drive is 0 and the display text is empty.
    EXPECT_EQ(box.currentIndex(), -1);
    EXPECT_EQ(box.Drive(), 0);
    EXPECT_EQ(box.GetDisplayText(), "");
}

TEST_F(DrivePicker, EventRules) {
    struct Case {
        const char* name;
        char start; // SetDrive before the counting starts (0: none)
        std::function<void(TShExDriveComboBox&)> act;
        char drive;         // Drive afterwards
        int selected;       // selected item afterwards
        const char* events; // in order: c = OnClick, h = OnChange
    };
    auto pick = [](int index) {
        return [index](TShExDriveComboBox& box) {
            box.setCurrentIndex(index);
            // setCurrentIndex on its own does not emit activated, so the test emits it as a user's
            // pick would.
            emit box.activated(index); // what the combo box does when the user picks
        };
    };
    const Case cases[] = {
        {"SetDrive chooses the item", 0, [](auto& b) { b.SetDrive('d'); }, 'D', 2, "h"},
        {"the chosen letter in lower case changes nothing", 'C', [](auto& b) { b.SetDrive('c'); },
         'C', 1, ""},
        {"a letter not listed: Drive and OnChange, selection kept", 'C',
         [](auto& b) { b.SetDrive('q'); }, 'Q', 1, "h"},
        {"the user picks another drive", 'C', pick(2), 'D', 2, "ch"},
        {"the user picks the chosen drive", 'C', pick(1), 'C', 1, "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TShExDriveComboBox box;
        // The start drive is set before the handlers are attached, so its events are not counted.
        if (c.start) {
            box.SetDrive(c.start);
        }
        std::string events;
        box.OnClick = [&](TShExDriveComboBox&) { events += 'c'; };
        box.OnChange = [&](TShExDriveComboBox&) { events += 'h'; };
        c.act(box);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(box.Drive(), c.drive);
        EXPECT_EQ(box.currentIndex(), c.selected);
    }
}

TEST_F(DrivePicker, DisplayTextIsTheSelectedItemsName) {
    TShExDriveComboBox box;
    box.SetDrive('A');
    EXPECT_EQ(box.GetDisplayText(), "floppy (A:)");
}

TEST_F(DrivePicker, ItemHeightFollowsALargeFontAndNeverFallsBelowTheIcon) {
    TShExDriveComboBox box;
    box.SetDrive('D');
    QFont large = box.font();
    large.setPixelSize(40);
    box.setFont(large);
    // With a 40 px font the item height is the font's height. With a 4 px font it is IconHeight,
    // so the height is the larger of the two.
    EXPECT_EQ(box.ItemHeight(), QFontMetrics(large).height());
    EXPECT_GE(box.view()->sizeHintForRow(0), QFontMetrics(large).height());
    // A font change builds the list anew and leaves nothing selected; Drive stays.
    EXPECT_EQ(box.count(), 3);
    EXPECT_EQ(box.currentIndex(), -1);
    EXPECT_EQ(box.Drive(), 'D');

    QFont small = box.font();
    small.setPixelSize(4);
    box.setFont(small);
    EXPECT_EQ(box.ItemHeight(), box.IconHeight);
}

} // namespace

namespace {

// A volume unmounted while the picker is open: its item follows without a drop-down.
TEST(DrivePickerVolume, ShowsSizeDeviceAndMountPointAndFollowsAnUnmount) {
    LoopVolume::Options options;
    options.sizeBytes = 48ull << 20;
    MAKE_LOOP_VOLUME_OR_SKIP(volume, options);
    ScopedConfigDir config;
    config.MapDrive('E', volume->MountPoint());
    TShExDriveComboBox box;
    ASSERT_EQ(box.count(), 1);
    // 48ull << 20 bytes is shown as "48.0 MiB", followed by the device and the mount point, each
    // set off by two spaces.
    EXPECT_EQ(box.ItemDetail(0), "48.0 MiB  " + volume->Device() + "  " + volume->MountPoint());
    ASSERT_TRUE(box.FollowsMounts());
    box.SetDrive('E');
    int changes = 0;
    box.OnListChanged = [&](TShExDriveComboBox&) { ++changes; };
    ASSERT_TRUE(volume->Unmount()) << volume->LastError();
    // The picker sees the unmount by itself, with no drop-down opened; the wait has a limit of
    // 10000.
    EXPECT_TRUE(WaitUntil([&] { return changes > 0; }, 10000));
    ASSERT_EQ(box.count(), 1);
    EXPECT_EQ(box.ItemDetail(0).find(volume->Device()), std::string::npos) << box.ItemDetail(0);
    EXPECT_EQ(box.currentIndex(), 0); // the chosen drive stays chosen
    // Mounts the volume again after the checks.
    ASSERT_TRUE(volume->Mount()) << volume->LastError();
}

} // namespace
