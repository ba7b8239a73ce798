/*
 * Resolves a shipped file's path: first beside the folder in ProgramPath, then under
 * ../share/voidmark from that folder.
 */
#include "ProgramData.h"

#include "settings/GlobalsAndOptions.h"

#include <QDir>
#include <QFileInfo>

QString ProgramDataPath(const QString& relativePath) {
    const QDir programFolder(QString::fromStdString(ProgramPath));
    const QString beside = programFolder.filePath(relativePath);
    const QString installed = programFolder.filePath("../share/voidmark/" + relativePath);
    for (const QString& candidate : {beside, installed}) {
        if (QFileInfo::exists(candidate)) {
            return QDir::cleanPath(candidate);
        }
    }
    // When neither place exists, the path beside the program is returned, cleaned.
    return QDir::cleanPath(beside);
}
