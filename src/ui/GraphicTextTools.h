// Drawing helpers of the main window's banner: text at an angle, and the banner's
// gradient of overlapping blue bands.
#pragma once

#include <QImage>
#include <QString>

class QPainter;

// Draws text with the painter's font and pen so that the top-left corner of its first
// character cell lies at x, y and the text runs at angle degrees counter-clockwise from
// the x axis (90: bottom to top). The background is left as it is; the painter's state
// is restored afterwards.
void TextOutRotated(QPainter& canvas, const QString& text, int x, int y, int angle);

// A new width x height image of 150 blue bands, each (height + 1) / 150 + 1 rows high and
// starting (height + 1) / 150 rows below the previous one, from RGB(0, 0, 149) down to
// RGB(0, 0, 0); every later band paints over the lower part of the earlier one.
QImage CreateGradientBitmap(int width, int height);
