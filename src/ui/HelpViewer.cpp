#include "HelpViewer.h"

#include "HelpRequests.h"
#include "ProgramData.h"
#include "URL.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {

QString& FolderOverride() {
    static QString folder;
    return folder;
}

QPointer<THelpViewer>& TheViewer() {
    static QPointer<THelpViewer> viewer;
    return viewer;
}

constexpr const char* ViewerTitle = "Quorvane Voidmark Help";

} // namespace

THelpViewer::THelpViewer(QWidget* parent) : QDialog(parent) {
    setObjectName("HelpViewer");
    setWindowTitle(ViewerTitle);
    // Help is a window of its own, not part of whichever dialog asked for it; closing the
    // main window ends the program even while help is open.
    setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint);
    setAttribute(Qt::WA_QuitOnClose, false);
    // Never taller or wider than the screen leaves room for (a large scale factor on a
    // small screen), so its buttons stay reachable.
    QSize size(640, 520);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize room = screen->availableGeometry().size() * 0.9;
        size = size.boundedTo(room).expandedTo(QSize(320, 240));
    }
    resize(size);

    browser = new QTextBrowser(this);
    browser->setObjectName("browser");
    // Links between the pages stay in the viewer; web and mail links go to the desktop's
    // handler like every other link of the program.
    browser->setOpenLinks(false);
    cmdBack = new QPushButton("< &Back", this);
    cmdForward = new QPushButton("&Forward >", this);
    cmdContents = new QPushButton("&Contents", this);
    cmdClose = new QPushButton("Close", this);
    cmdBack->setObjectName("cmdBack");
    cmdForward->setObjectName("cmdForward");
    for (QPushButton* button : {cmdBack, cmdForward, cmdContents, cmdClose}) {
        button->setAutoDefault(false);
    }
    cmdBack->setEnabled(false);
    cmdForward->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cmdBack);
    buttons->addWidget(cmdForward);
    buttons->addWidget(cmdContents);
    buttons->addStretch(1);
    buttons->addWidget(cmdClose);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(browser, 1);

    connect(cmdBack, &QPushButton::clicked, browser, &QTextBrowser::backward);
    connect(cmdForward, &QPushButton::clicked, browser, &QTextBrowser::forward);
    connect(cmdContents, &QPushButton::clicked, this, [this] { OpenTopic(HelpContents); });
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::close);
    connect(browser, &QTextBrowser::backwardAvailable, cmdBack, &QPushButton::setEnabled);
    connect(browser, &QTextBrowser::forwardAvailable, cmdForward, &QPushButton::setEnabled);
    connect(browser, &QTextBrowser::sourceChanged, this, [this] { UpdateTitle(); });
    connect(browser, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
        if (link.isRelative() || link.isLocalFile()) {
            browser->setSource(browser->source().resolved(link));
        } else {
            ShellOpenDocument(link.toString(), QString(), QString(), SW_SHOWNORMAL);
        }
    });
}

THelpViewer* THelpViewer::Instance() {
    if (TheViewer().isNull()) {
        TheViewer() = new THelpViewer(nullptr);
        // Parentless, so it must go with the application rather than with a dialog.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, TheViewer(), &QObject::deleteLater);
    }
    return TheViewer();
}

void THelpViewer::ShowTopic(QWidget* /*from*/, int topic) {
    THelpViewer* viewer = Instance();
    viewer->OpenTopic(topic);
    // A window opened beside an open modal dialog would take no input; so it opens modal
    // above that dialog, and modeless otherwise.
    const QWidget* modal = QApplication::activeModalWidget();
    const Qt::WindowModality wanted =
        modal != nullptr && modal != viewer ? Qt::ApplicationModal : Qt::NonModal;
    if (viewer->windowModality() != wanted) {
        viewer->hide();
        viewer->setWindowModality(wanted);
    }
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
}

void THelpViewer::Install() {
    SetHelpHandler(&THelpViewer::ShowTopic);
}

void THelpViewer::SetHelpFolder(const QString& folder) {
    FolderOverride() = folder;
}

QString THelpViewer::HelpFolder() {
    return FolderOverride().isEmpty() ? ProgramDataPath("help") : FolderOverride();
}

QString THelpViewer::TopicPage(int topic) {
    switch (topic) {
    case HelpContents:
        return "index.html";
    case HelpTopicOptions:
        return "options.html";
    case HelpTopicWipeMethods:
        return "wipe-methods.html";
    case HelpTopicSystemDrive:
        return "system-drive.html";
    case HelpTopicSupport:
        return "support.html";
    case HelpTopicErrorReport:
        return "error-report.html";
    default:
        return QString();
    }
}

void THelpViewer::OpenTopic(int topic) {
    const QString page = TopicPage(topic);
    if (page.isEmpty()) {
        ShowProblem("Help topic not found", QString("The help has no topic number %1.").arg(topic));
        return;
    }
    const QString path = QDir(HelpFolder()).filePath(page);
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        ShowProblem("Help page missing",
                    QString("The help page \"%1\" could not be found in the folder \"%2\". "
                            "The program's help files may not have been installed.")
                        .arg(page, QDir::toNativeSeparators(HelpFolder())));
        return;
    }
    browser->setSource(QUrl::fromLocalFile(info.absoluteFilePath()));
    UpdateTitle();
}

QString THelpViewer::PageTitle() const {
    return browser->documentTitle();
}

void THelpViewer::ShowProblem(const QString& title, const QString& text) {
    // Replaces the page but keeps the history, so Back returns to the last good page.
    browser->setHtml(QString("<html><head><title>%1</title></head><body><h2>%1</h2><p>%2</p>"
                             "</body></html>")
                         .arg(title.toHtmlEscaped(), text.toHtmlEscaped()));
    UpdateTitle();
}

void THelpViewer::UpdateTitle() {
    const QString title = PageTitle();
    // The contents page is titled as the viewer is: its name once.
    setWindowTitle(title.isEmpty() || title == ViewerTitle ? QString(ViewerTitle)
                                                           : title + " - " + ViewerTitle);
}
