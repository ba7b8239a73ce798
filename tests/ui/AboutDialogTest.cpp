#include "DialogsFixture.h"
#include "ModalDriver.h"
#include "ui/DialogCommands.h"
#include "ui/FormAbout.h"
#include "ui/FormPlacement.h"
#include "ui/URL.h"
#include "ui/verslab.h"

#include <QLabel>
#include <QTest>

#include <filesystem>

namespace {

using dialogs_test::ClickOrReject;
using dialogs_test::WhenModal;

// Records what would be handed to the desktop's handler, which accepts or refuses it.
class RecordingOpener {
public:
    // The hook captures this, so the object must stay where it is while the hook is installed;
    // that is why copying is deleted below.
    explicit RecordingOpener(bool accept = true) {
        SetShellOpener([this, accept](const QUrl& url) {
            opened << url.toString();
            return accept;
        });
    }
    // Removing the hook keeps a later test from recording into an opener that no longer exists.
    ~RecordingOpener() { SetShellOpener(nullptr); }
    RecordingOpener(const RecordingOpener&) = delete;
    RecordingOpener& operator=(const RecordingOpener&) = delete;
    QStringList opened;
};

TEST(URLLinks, SchemesAreJoinedAsTheTableSays) {
    RecordingOpener opener;
    TURL url;
    EXPECT_EQ(url.GetURLType(), utHttp);
    url.SetURL("www.quorvane.example/voidmark/");
    EXPECT_TRUE(url.OpenURL());
    url.SetURLType(utMailto);
    url.SetURL("support@quorvane.example");
    EXPECT_TRUE(url.OpenURL());
    url.SetURLType(utHttps);
    url.SetURL("www.quorvane.example");
    EXPECT_TRUE(url.OpenURL());
    EXPECT_EQ(opener.opened,
              QStringList({"http://www.quorvane.example/voidmark/",
                           "mailto:support@quorvane.example", "https://www.quorvane.example"}));
}

// The inner scope uninstalls the first opener before the refusing one installs its hook. A refused
// address is still recorded once, yet OpenURL reports false.
TEST(URLLinks, EmptyOrRefusedAddressesFailQuietly) {
    {
        RecordingOpener opener;
        TURL url;
        EXPECT_FALSE(url.OpenURL());
        EXPECT_TRUE(opener.opened.isEmpty()) << "an empty URL is never handed on";
    }
    RecordingOpener refusing(false);
    TURL url;
    url.SetURL("www.quorvane.example");
    EXPECT_FALSE(url.OpenURL());
    EXPECT_EQ(refusing.opened.size(), 1);
}

// Only a path or an address is handed on; never arguments, never a relative name.
TEST(URLLinks, ShellOpenDocumentHandsOnOnlyPathsAndAddresses) {
    RecordingOpener opener;
    ScopedTempDir dir;
    const QString file = QString::fromStdString(dir.Path() + "/doc.txt");
    settings_test::WriteFileBytes(file.toStdString(), "text");
    // A result above 32 means success, as with ShellExecute. Only this first call reaches the
    // opener, as a file URL; a missing file gives SE_ERR_FNF; arguments, a relative name or an
    // empty name give SE_ERR_BADFORMAT.
    EXPECT_GT(ShellOpenDocument(file, "", "", SW_SHOWNORMAL), 32);
    EXPECT_EQ(ShellOpenDocument(file + ".gone", "", "", SW_SHOWNORMAL), SE_ERR_FNF);
    EXPECT_EQ(ShellOpenDocument(file, "--new-window", "", SW_SHOWNORMAL), SE_ERR_BADFORMAT);
    EXPECT_EQ(ShellOpenDocument("doc.txt", "", "", SW_SHOWNORMAL), SE_ERR_BADFORMAT);
    EXPECT_EQ(ShellOpenDocument("", "", "", SW_SHOWNORMAL), SE_ERR_BADFORMAT);
    EXPECT_EQ(opener.opened, QStringList({QUrl::fromLocalFile(file).toString()}));
}

class AboutDialog : public dialogs_test::DialogsFixture {};

TEST_F(AboutDialog, ShowsProductVersionAndTheBuildOfTheProgramFile) {
    TAboutBox box;
    EXPECT_EQ(box.windowTitle(), "About Quorvane Voidmark");
    EXPECT_EQ(box.txtProduct->text(), QString::fromUtf8("Quorvane Voidmark\u2122"));
    EXPECT_EQ(box.Label1->text(), "Version 1.5");
    EXPECT_EQ(box.VersionLabel1->text().toStdString(),
              std::string("Build  ") + VOIDMARK_FILE_VERSION);
    EXPECT_EQ(box.txtCopyright->text().count('\n'), 1) << "two lines";
    EXPECT_TRUE(box.txtCopyright->text().startsWith(QString::fromUtf8("Copyright \u00A9")));
    EXPECT_EQ(box.txtCompanyURL->text(), QString("Quorvane - ") + CompanyAddress);
    EXPECT_EQ(box.txtCompanyURL->toolTip(), QString("Visit ") + CompanyAddress);
    EXPECT_EQ(box.txtProduct->toolTip(), QString("Visit ") + ProductAddress);
}

TEST_F(AboutDialog, LabelsOpenTheSitesAndTheLicenceOpensBesideTheProgram) {
    RecordingOpener opener;
    TAboutBox box;
    box.show();
    QTest::mouseClick(box.txtCompanyURL, Qt::LeftButton);
    QTest::mouseClick(box.txtProduct, Qt::LeftButton);
    box.cmdLicense->click();
    ASSERT_EQ(opener.opened.size(), 3);
    EXPECT_EQ(opener.opened[0], QString("http://") + CompanyAddress);
    EXPECT_EQ(opener.opened[1], QString("http://") + ProductAddress);
    EXPECT_EQ(opener.opened[2],
              QUrl::fromLocalFile(QString::fromStdString(ProgramPath + "license.txt")).toString());
}

TEST_F(AboutDialog, AMissingLicenceOpensNothingAndSaysNothing) {
    RecordingOpener opener;
    ScopedTempDir empty;
    const std::string saved = ProgramPath;
    // ProgramPath now names an empty folder, so no license.txt can be found; it is restored right
    // after the click.
    ProgramPath = empty.Path() + "/";
    TAboutBox box;
    box.cmdLicense->click();
    ProgramPath = saved;
    EXPECT_TRUE(opener.opened.isEmpty());
    // With no modal widget left, no message box was raised for the missing file.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Beside the program (the build folder) first, else in the data folder of an installed
// program (<prefix>/share/voidmark beside <prefix>/bin).
TEST_F(AboutDialog, TheLicenceIsFoundBesideTheProgramOrInItsDataFolder) {
    ScopedTempDir prefix;
    std::filesystem::create_directories(prefix.Path() + "/bin");
    std::filesystem::create_directories(prefix.Path() + "/share/voidmark");
    settings_test::WriteFileBytes(prefix.Path() + "/share/voidmark/license.txt", "MIT");
    const std::string saved = ProgramPath;
    ProgramPath = prefix.Path() + "/bin/";
    // Only the data-folder copy exists at this point; the copy written beside the program next
    // makes the second lookup prefer it.
    const QString installed = TAboutBox::LicensePath();
    settings_test::WriteFileBytes(prefix.Path() + "/bin/license.txt", "MIT");
    const QString beside = TAboutBox::LicensePath();
    ProgramPath = saved;
    EXPECT_EQ(installed.toStdString(), prefix.Path() + "/share/voidmark/license.txt");
    EXPECT_EQ(beside.toStdString(), prefix.Path() + "/bin/license.txt");
}

// Centred over the main window (the top-level widget named TheMainForm), as far as the
// screen allows.
TEST_F(AboutDialog, OpensCentredOverTheMainWindow) {
    QWidget mainForm;
    mainForm.setObjectName(MainFormObjectName);
    mainForm.setGeometry(100, 100, 600, 400);
    mainForm.show();
    TAboutBox box;
    // Integer halves of the spare room: (600 - 413) / 2 = 93 and (400 - 321) / 2 = 39, so the box
    // is expected at (193, 139).
    EXPECT_EQ(box.pos(), QPoint(100 + (600 - 413) / 2, 100 + (400 - 321) / 2));
}

TEST_F(AboutDialog, AboutCommandClosesOnOKAndSupportOpensItsTopic) {
    // cmdAboutClick below returns only once the box closes, so this handler must close it. It
    // first closes the help viewer that Support opened, then presses OK.
    const auto modal = WhenModal<TAboutBox>([](TAboutBox* shown) {
        shown->cmdSupport->click();
        EXPECT_EQ(THelpViewer::Instance()->PageTitle(), "Support");
        EXPECT_TRUE(THelpViewer::Instance()->isVisible());
        THelpViewer::Instance()->close();
        ClickOrReject(shown, shown->cmdOK);
    });
    cmdAboutClick(nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
