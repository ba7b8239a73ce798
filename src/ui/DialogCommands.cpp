/*
 * Opens each of the three dialogs modally over the main window and frees it through a unique_ptr
 * once exec returns. The Change command then also refreshes the shown method name and the focus,
 * reading the chosen index from the global options.
 */
#include "DialogCommands.h"

#include "FormAbout.h"
#include "FormOptions.h"
#include "FormWipeMethods.h"
#include "settings/GlobalsAndOptions.h"
#include "wipers/Wipers.h"

#include <QWidget>

#include <memory>

QString ChosenMethodName() {
    // Either global may be unset before the settings are loaded; both cases then give an empty
    // name.
    if (!WipeMethods || WipeMethodIndexOption == nullptr) {
        return QString();
    }
    const TWipeMethod* method = WipeMethods->GetMethod(WipeMethodIndexOption->Value);
    return method != nullptr ? QString::fromUtf8(method->Name.c_str()) : QString();
}

void cmdChangeClick(QWidget* mainWindow, const std::function<void(const QString&)>& showMethodName,
                    QWidget* focusAfter) {
    // The name is shown and the focus moved after the dialog, however it closed.
    auto after = [&] {
        if (showMethodName) {
            showMethodName(ChosenMethodName());
        }
        if (focusAfter != nullptr) {
            focusAfter->setFocus();
        }
    };
    try {
        auto box = std::make_unique<TWipeMethodsBox>(mainWindow);
        box->exec();
    } catch (...) {
        // Runs before rethrowing, so the label and the focus are updated also when the dialog
        // throws.
        after();
        throw;
    }
    after();
}

void cmdOptionsClick(QWidget* mainWindow) {
    auto box = std::make_unique<TOptionsBox>(mainWindow);
    box->exec();
}

void cmdAboutClick(QWidget* mainWindow) {
    auto box = std::make_unique<TAboutBox>(mainWindow);
    box->exec();
}
