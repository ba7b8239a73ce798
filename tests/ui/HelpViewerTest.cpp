/*
 * Tests the help viewer, one shared window reached through THelpViewer::Instance(). Topics are
 * opened through ShowHelp or OpenTopic, and the result is read back through PageTitle and the
 * browser's text. The tests check that each topic number opens its page, that Back and Forward
 * follow the pages opened, and that missing pages or unknown numbers give a page saying why. They
 * also check that links stay inside the viewer, that web links go to the shell opener, and that
 * help is modal only when asked from a modal dialog.
 */
#include "DialogsFixture.h"
#include "ModalDriver.h"
#include "ui/FormOptions.h"
#include "ui/HelpRequests.h"
#include "ui/URL.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBrowser>

namespace {

using dialogs_test::ClickOrReject;
using dialogs_test::WhenModal;

class HelpViewer : public dialogs_test::DialogsFixture {};

TEST_F(HelpViewer, EveryTopicOpensItsPage) {
    struct Topic {
        int number;
        const char* title;
    };
    // Each title must equal PageTitle exactly and also begin the window title.
    const Topic topics[] = {{HelpContents, "Quorvane Voidmark Help"},
                            {HelpTopicOptions, "Options"},
                            {HelpTopicWipeMethods, "Wipe Methods"},
                            {HelpTopicSystemDrive, "Formatting the System Drive"},
                            {HelpTopicSupport, "Support"},
                            {HelpTopicErrorReport, "The Error Report"}};
    for (const Topic& topic : topics) {
        SCOPED_TRACE(topic.number);
        // The test asserts success before it reads the shared instance, because a failed open
        // would leave nothing to check.
        ASSERT_TRUE(ShowHelp(nullptr, topic.number));
        THelpViewer* viewer = THelpViewer::Instance();
        EXPECT_TRUE(viewer->isVisible());
        EXPECT_EQ(viewer->PageTitle(), topic.title);
        EXPECT_TRUE(viewer->windowTitle().startsWith(topic.title));
        // The product's name once, also on the contents page titled like the viewer.
        EXPECT_EQ(viewer->windowTitle().count("Quorvane Voidmark"), 1)
            << viewer->windowTitle().toStdString();
        // It fits the screen, whatever the scale factor.
        EXPECT_LE(viewer->frameGeometry().height(),
                  QGuiApplication::primaryScreen()->availableGeometry().height());
    }
}

TEST_F(HelpViewer, BackAndForwardFollowTheHistory) {
    THelpViewer* viewer = THelpViewer::Instance();
    // Opening two pages in order makes Options the earlier history entry, so Back must land on it
    // and Forward must return to Wipe Methods.
    viewer->OpenTopic(HelpTopicOptions);
    viewer->OpenTopic(HelpTopicWipeMethods);
    auto* back = viewer->findChild<QPushButton*>("cmdBack");
    auto* forward = viewer->findChild<QPushButton*>("cmdForward");
    ASSERT_TRUE(back && forward);
    ASSERT_TRUE(back->isEnabled());
    back->click();
    EXPECT_EQ(viewer->PageTitle(), "Options");
    ASSERT_TRUE(forward->isEnabled());
    forward->click();
    EXPECT_EQ(viewer->PageTitle(), "Wipe Methods");
}

TEST_F(HelpViewer, MissingPagesAndUnknownTopicsSayWhy) {
    ScopedTempDir empty;
    // An empty temporary folder holds no pages, so the page shown must name the file it looked
    // for.
    THelpViewer::SetHelpFolder(QString::fromStdString(empty.Path()));
    THelpViewer* viewer = THelpViewer::Instance();
    viewer->OpenTopic(HelpTopicOptions);
    EXPECT_EQ(viewer->PageTitle(), "Help page missing");
    EXPECT_TRUE(viewer->Browser()->toPlainText().contains("options.html"));
    // The folder is set to an empty string before the unknown number 9999 is tried; that page must
    // name the number.
    THelpViewer::SetHelpFolder(QString());
    viewer->OpenTopic(9999);
    EXPECT_EQ(viewer->PageTitle(), "Help topic not found");
    EXPECT_TRUE(viewer->Browser()->toPlainText().contains("9999"));
}

// Every link between the pages leads to a page that is shipped.
TEST_F(HelpViewer, LinksBetweenPagesResolve) {
    const QDir folder(THelpViewer::HelpFolder());
    const QStringList pages = folder.entryList({"*.html"});
    // There are six pages, one for each topic in the first test.
    ASSERT_EQ(pages.size(), 6);
    // The pattern only takes href values without a colon, so web links are skipped and only
    // relative targets are checked against the folder.
    const QRegularExpression link("href=\"([^\":]+)\"");
    for (const QString& page : pages) {
        QFile file(folder.filePath(page));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(file.readAll());
        for (auto match = link.globalMatch(html); match.hasNext();) {
            const QString target = match.next().captured(1);
            EXPECT_TRUE(folder.exists(target))
                << page.toStdString() << " -> " << target.toStdString();
        }
    }
}

// A link between pages stays in the viewer; a web link goes to the desktop's handler.
TEST_F(HelpViewer, LinksOpenPagesHereAndTheWebOutside) {
    QStringList handed;
    // The opener records each URL instead of launching anything, and it returns true.
    SetShellOpener([&handed](const QUrl& url) {
        handed << url.toString();
        return true;
    });
    THelpViewer* viewer = THelpViewer::Instance();
    viewer->OpenTopic(HelpContents);
    emit viewer->Browser()->anchorClicked(QUrl("options.html"));
    EXPECT_EQ(viewer->PageTitle(), "Options");
    viewer->OpenTopic(HelpTopicSupport);
    // The title stays Support, which shows the web link did not navigate the viewer.
    emit viewer->Browser()->anchorClicked(QUrl("http://www.quorvane.example/voidmark/"));
    EXPECT_EQ(viewer->PageTitle(), "Support");
    // The opener is cleared while the list it captures by reference is still alive.
    SetShellOpener(nullptr);
    EXPECT_EQ(handed, QStringList({"http://www.quorvane.example/voidmark/"}));
}

// Asked from a modal dialog, help opens modal above it, so it can be read and closed.
TEST_F(HelpViewer, HelpFromAModalDialogCanBeUsed) {
    TOptionsBox box;
    // The lambda runs once the options box is modal; help is then opened through the box's own
    // Help button.
    const auto modal = WhenModal<TOptionsBox>([](TOptionsBox* shown) {
        shown->cmdHelp->click();
        THelpViewer* viewer = THelpViewer::Instance();
        EXPECT_EQ(viewer->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(QApplication::activeModalWidget(), viewer);
        viewer->close();
        // Closing the viewer hands modality back to the box, which is then cancelled, so exec
        // returns Rejected.
        EXPECT_EQ(QApplication::activeModalWidget(), shown);
        ClickOrReject(shown, shown->cmdCancel);
    });
    EXPECT_EQ(box.exec(), QDialog::Rejected);
    // With no modal dialog up, the same instance must be non-modal again.
    ShowHelp(nullptr, HelpContents);
    EXPECT_EQ(THelpViewer::Instance()->windowModality(), Qt::NonModal);
}

} // namespace
