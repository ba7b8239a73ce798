#include "DialogsFixture.h"
#include "ModalDriver.h"
#include "ui/FormOptions.h"
#include "ui/HelpRequests.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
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
    const Topic topics[] = {{HelpContents, "Quorvane Voidmark Help"},
                            {HelpTopicOptions, "Options"},
                            {HelpTopicWipeMethods, "Wipe Methods"},
                            {HelpTopicSystemDrive, "Formatting the System Drive"},
                            {HelpTopicSupport, "Support"},
                            {HelpTopicErrorReport, "The Error Report"}};
    for (const Topic& topic : topics) {
        SCOPED_TRACE(topic.number);
        ASSERT_TRUE(ShowHelp(nullptr, topic.number));
        THelpViewer* viewer = THelpViewer::Instance();
        EXPECT_TRUE(viewer->isVisible());
        EXPECT_EQ(viewer->PageTitle(), topic.title);
        EXPECT_TRUE(viewer->windowTitle().startsWith(topic.title));
    }
}

TEST_F(HelpViewer, BackAndForwardFollowTheHistory) {
    THelpViewer* viewer = THelpViewer::Instance();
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
    THelpViewer::SetHelpFolder(QString::fromStdString(empty.Path()));
    THelpViewer* viewer = THelpViewer::Instance();
    viewer->OpenTopic(HelpTopicOptions);
    EXPECT_EQ(viewer->PageTitle(), "Help page missing");
    EXPECT_TRUE(viewer->Browser()->toPlainText().contains("options.html"));
    THelpViewer::SetHelpFolder(QString());
    viewer->OpenTopic(9999);
    EXPECT_EQ(viewer->PageTitle(), "Help topic not found");
    EXPECT_TRUE(viewer->Browser()->toPlainText().contains("9999"));
}

// Every link between the pages leads to a page that is shipped.
TEST_F(HelpViewer, LinksBetweenPagesResolve) {
    const QDir folder(THelpViewer::HelpFolder());
    const QStringList pages = folder.entryList({"*.html"});
    ASSERT_EQ(pages.size(), 6);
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

// Asked from a modal dialog, help opens modal above it, so it can be read and closed.
TEST_F(HelpViewer, HelpFromAModalDialogCanBeUsed) {
    TOptionsBox box;
    WhenModal<TOptionsBox>([](TOptionsBox* shown) {
        shown->cmdHelp->click();
        THelpViewer* viewer = THelpViewer::Instance();
        EXPECT_EQ(viewer->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(QApplication::activeModalWidget(), viewer);
        viewer->close();
        EXPECT_EQ(QApplication::activeModalWidget(), shown);
        ClickOrReject(shown, shown->cmdCancel);
    });
    EXPECT_EQ(box.exec(), QDialog::Rejected);
    ShowHelp(nullptr, HelpContents);
    EXPECT_EQ(THelpViewer::Instance()->windowModality(), Qt::NonModal);
}

} // namespace
