#include "GraphicTextTools.h"

#include <QFontMetrics>
#include <QPainter>

void TextOutRotated(QPainter& canvas, const QString& text, int x, int y, int angle) {
    canvas.save();
    canvas.setBackgroundMode(Qt::TransparentMode);
    canvas.translate(x, y);
    canvas.rotate(-angle); // counter-clockwise on screen, as an escapement is
    // The reference point is the top of the character cell, not the baseline.
    canvas.drawText(0, QFontMetrics(canvas.font()).ascent(), text);
    canvas.restore();
}

QImage CreateGradientBitmap(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    int top = 0;
    int bottom = 0;
    const int step = (height + 1) / 150;
    for (int i = 106; i <= 255; ++i) {
        bottom += step + 1;
        painter.fillRect(QRect(0, top, width, bottom - top), QColor(0, 0, 255 - i));
        top += step;
    }
    return image;
}
