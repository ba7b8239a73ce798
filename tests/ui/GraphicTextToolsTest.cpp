#include "ui/GraphicTextTools.h"
#include "ui/mainform.h"

#include "TestEnvironment.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

TEST(Banner, GradientRowsRunFromBlue149DownToBlackAtRow149) {
    const QImage image = CreateGradientBitmap(25, 248);
    ASSERT_EQ(image.size(), QSize(25, 248));
    for (int y = 0; y < 248; ++y) {
        const QRgb expected = qRgb(0, 0, y < 149 ? 149 - y : 0);
        for (int x : {0, 12, 24}) {
            ASSERT_EQ(image.pixel(x, y), expected) << "row " << y << " column " << x;
        }
    }
}

TEST(Banner, TextIsLightGreyAndRunsFromTheBottomUp) {
    ScopedConfigDir config;
    TTheMainForm form({});
    const QImage banner = form.VerticalText->grab().toImage();
    ASSERT_EQ(banner.size(), QSize(25, 248));
    int top = 248, bottom = -1, left = 25, right = -1;
    for (int y = 0; y < banner.height(); ++y) {
        for (int x = 0; x < banner.width(); ++x) {
            if (banner.pixel(x, y) == qRgb(230, 230, 230)) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    ASSERT_GE(bottom, 0) << "no pixel in the text colour";
    // The text stands on its end: taller than wide, starting at most 5 pixels above the
    // bottom edge and 2 pixels from the left.
    EXPECT_GT(bottom - top, 3 * (right - left));
    EXPECT_LE(bottom, 248 - 5);
    EXPECT_GE(left, 2);
    EXPECT_GT(bottom, 180);
    // Behind the text the gradient stays: the first row is still blue 149.
    EXPECT_EQ(banner.pixel(0, 0), qRgb(0, 0, 149));
    EXPECT_EQ(banner.pixel(24, 247), qRgb(0, 0, 0));
}

TEST(Banner, RotatedTextReadsUpwardsFromItsReferencePoint) {
    // An "L" drawn at 90 degrees: its stem lies along the x axis to the right of the
    // reference point, its foot rises upwards from the reference point.
    QImage image(60, 60, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    QFont font = painter.font();
    font.setPixelSize(40);
    painter.setFont(font);
    painter.setPen(Qt::white);
    TextOutRotated(painter, QStringLiteral("L"), 5, 55, 90);
    painter.end();
    int lit = 0;
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 60; ++x) {
            if (qRed(image.pixel(x, y)) > 128) {
                ++lit;
                EXPECT_GE(x, 5);
                EXPECT_LE(y, 55);
            }
        }
    }
    EXPECT_GT(lit, 20);
}

} // namespace
