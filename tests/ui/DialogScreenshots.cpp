// Renders the dialogs to PNG files for review: the wipe methods dialog with a standard and
// with a user-defined method selected, the options, the about dialog and the help viewer.
//   dialog_screenshots <output folder>
// Settings come from a throw-away config dir, so the user's own settings are never touched.
#include "TestEnvironment.h"
#include "settings/GlobalsAndOptions.h"
#include "ui/FormAbout.h"
#include "ui/FormOptions.h"
#include "ui/FormWipeMethods.h"
#include "ui/HelpRequests.h"
#include "ui/HelpViewer.h"
#include "ui/MethodPictures.h"
#include "wipers/Wipers.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QListWidget>
#include <QPainter>

#include <iostream>
#include <memory>

namespace {

bool Save(QWidget& widget, const QString& folder, const QString& name) {
    widget.show();
    QApplication::processEvents();
    const QString path = QDir(folder).filePath(name + ".png");
    if (!widget.grab().save(path)) {
        std::cerr << "cannot write " << path.toStdString() << "\n";
        return false;
    }
    std::cout << path.toStdString() << "\n";
    widget.hide();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // As on a desktop set to a larger font (VOIDMARK_SCREENSHOT_FONT_PT=14): the font every
    // widget inherits unless it sets its own.
    if (const int points = qEnvironmentVariableIntValue("VOIDMARK_SCREENSHOT_FONT_PT");
        points > 0) {
        QFont font = QApplication::font();
        font.setPointSize(points);
        QApplication::setFont(font);
    }
    if (argc != 2) {
        std::cerr << "usage: dialog_screenshots <output folder>\n";
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::cerr << "cannot create " << folder.toStdString() << "\n";
        return 1;
    }
    ScopedConfigDir config;
    if (!InitializeGlobals()) {
        return 1;
    }
    auto user = std::make_unique<TWipeMethod>();
    user->Name = "My Seven Zeros";
    user->Description = "Seven passes of zeros, defined in Quorvane Effacio.";
    for (int i = 0; i < 7; ++i) {
        user->AddPass()->SetConstant(0);
    }
    const int userPosition = TWipeMethod::AddToCatalogue(std::move(user));

    bool ok = true;
    {
        TWipeMethodsBox methods;
        ok &= Save(methods, folder, "wipe-methods-standard");
        methods.lbMethod->setCurrentRow(userPosition);
        ok &= Save(methods, folder, "wipe-methods-user-defined");
    }
    {
        TOptionsBox options;
        ok &= Save(options, folder, "options");
    }
    {
        TAboutBox about;
        ok &= Save(about, folder, "about");
    }
    THelpViewer* help = THelpViewer::Instance();
    help->OpenTopic(HelpTopicWipeMethods);
    ok &= Save(*help, folder, "help-wipe-methods");
    help->OpenTopic(HelpContents);
    ok &= Save(*help, folder, "help-contents");
    // The list's two pictures, four times enlarged.
    QImage pictures(2 * 4 * MethodPictureSize + 8, 4 * MethodPictureSize, QImage::Format_ARGB32);
    pictures.fill(Qt::white);
    {
        QPainter painter(&pictures);
        for (int index = 0; index < 2; ++index) {
            painter.drawPixmap(QRect(index * (4 * MethodPictureSize + 8), 0, 4 * MethodPictureSize,
                                     4 * MethodPictureSize),
                               MethodPicture(index));
        }
    }
    const QString picturesPath = QDir(folder).filePath("method-pictures.png");
    ok &= pictures.save(picturesPath);
    std::cout << picturesPath.toStdString() << "\n";
    FinalizeGlobals(true);
    return ok ? 0 : 1;
}
