/*
 * Paints the wipe-method pictures at run time on a transparent 32 x 32 pixmap with antialiasing.
 * Every index gets the steel bin with its radiation sign. Index 1 first gets a radial orange glow
 * behind it. The bin's coordinates are fixed to the 32-pixel size.
 */
#include "MethodPictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>

namespace {

// The radiation sign: three blades around a hub on a yellow disc.
void DrawRadiationSign(QPainter& p, QPointF centre, qreal radius) {
    p.setPen(QPen(QColor(20, 20, 20), 0.8));
    p.setBrush(QColor(255, 214, 0));
    p.drawEllipse(centre, radius, radius);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(15, 15, 15));
    const qreal outer = radius * 0.82;
    const qreal inner = radius * 0.28;
    for (int blade = 0; blade < 3; ++blade) {
        // Blades start at 60, 180 and 300 degrees (90 + n*120 - 30) and each spans 60, leaving
        // 60-degree gaps. Qt angles run counter-clockwise from three o'clock.
        const qreal start = 90.0 + blade * 120.0 - 30.0;
        QPainterPath path;
        const QRectF outerBox(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer);
        const QRectF innerBox(centre.x() - inner, centre.y() - inner, 2 * inner, 2 * inner);
        // Each blade is a ring sector: out along the outer arc, back along the inner arc in the
        // reverse direction, then closed.
        path.arcMoveTo(innerBox, start);
        path.arcTo(outerBox, start, 60.0);
        path.arcTo(innerBox, start + 60.0, -60.0);
        path.closeSubpath();
        p.drawPath(path);
    }
    p.drawEllipse(centre, radius * 0.16, radius * 0.16);
}

void DrawBin(QPainter& p) {
    // Body: a tapered metal can, lighter in the middle like brushed steel.
    QPainterPath body;
    body.moveTo(8, 10);
    body.lineTo(24, 10);
    body.lineTo(22.5, 29);
    body.lineTo(9.5, 29);
    body.closeSubpath();
    QLinearGradient steel(8, 0, 24, 0);
    steel.setColorAt(0.0, QColor(110, 116, 124));
    steel.setColorAt(0.45, QColor(222, 226, 232));
    steel.setColorAt(1.0, QColor(96, 102, 110));
    p.setPen(QPen(QColor(50, 54, 60), 1.0));
    p.setBrush(steel);
    p.drawPath(body);
    // Ribs of the can.
    p.setPen(QPen(QColor(120, 126, 134, 160), 0.7));
    for (qreal x : {12.0, 16.0, 20.0}) {
        // The side ribs lean inward at the bottom to follow the can's taper. x = 12 ends at 12.4,
        // x = 20 ends at 19.6, and x = 16 stays vertical.
        p.drawLine(QPointF(x, 12), QPointF(x - (x - 16) * 0.1, 27.5));
    }
    // Lid and handle.
    QLinearGradient lid(0, 6, 0, 10);
    lid.setColorAt(0.0, QColor(200, 205, 212));
    lid.setColorAt(1.0, QColor(100, 106, 114));
    p.setPen(QPen(QColor(50, 54, 60), 1.0));
    p.setBrush(lid);
    p.drawRoundedRect(QRectF(6.5, 7, 19, 3.5), 1.2, 1.2);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(13, 4.5, 6, 3), 1, 1);
    DrawRadiationSign(p, QPointF(16, 19.5), 5.6);
}

} // namespace

QPixmap MethodPicture(int index) {
    QPixmap picture(MethodPictureSize, MethodPictureSize);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    // The glow is drawn before the bin so the bin covers it. Its gradient fades to full
    // transparency at radius 16, the pixmap's edge.
    if (index == 1) {
        QRadialGradient glow(QPointF(16, 17), 16);
        glow.setColorAt(0.0, QColor(255, 60, 0, 230));
        glow.setColorAt(0.55, QColor(255, 120, 0, 170));
        glow.setColorAt(1.0, QColor(255, 160, 0, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(QPointF(16, 17), 16, 16);
    }
    DrawBin(p);
    return picture;
}
