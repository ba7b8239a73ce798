/*
 * Builds fonts from a list of families tried in order, with a sans-serif style hint for when none
 * is installed, bold or not, at a pixel size.
 */
#include "UiFonts.h"

#include <QStringList>

#include <cstdlib>

namespace {

QFont MakeFont(const QStringList& families, int height, bool bold) {
    QFont font;
    font.setFamilies(families);
    font.setStyleHint(QFont::SansSerif);
    // The designs give heights as negatives: -12 becomes 12 pixels.
    font.setPixelSize(std::abs(height));
    font.setBold(bold);
    return font;
}

} // namespace

QFont ArialFont(int height, bool bold) {
    return MakeFont({QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                     QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")},
                    height, bold);
}

QFont SansSerifFont(int height, bool bold) {
    return MakeFont({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans"),
                     QStringLiteral("Sans Serif")},
                    height, bold);
}
