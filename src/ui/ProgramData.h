// Files the program ships beside itself (license.txt, the help pages): in the build folder
// they lie beside the program; installed, they lie in the data folder that belongs to the
// program's folder (<prefix>/share/voidmark for <prefix>/bin).
#pragma once

#include <QString>

// The path of the shipped file or folder relativePath: the first place where it exists, or
// the place beside the program when it exists nowhere.
QString ProgramDataPath(const QString& relativePath);
