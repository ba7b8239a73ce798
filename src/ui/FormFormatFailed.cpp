/*
 * Shows a fixed-size failure dialog with a message, an error icon, an OK button and a label that
 * opens a help topic when left-clicked. SetFailedText grows the message label to fit its text and
 * moves the controls below it down by the same amount. It then recentres the dialog on the primary
 * screen.
 */
#include "FormFormatFailed.h"

#include "HelpRequests.h"
#include "UiFonts.h"

#include "session/SessionTexts.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <algorithm>

namespace {
constexpr int HelpTopicFormatFailed = 1061;
}

TFormatFailedBox::TFormatFailedBox(QWidget* owner) : QDialog(owner) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);
    setWindowTitle(QString::fromUtf8(Texts::FormatFailedCaption));
    setFixedSize(499, 177);
    setFont(SansSerifFont(-11));

    txtFailed = new QLabel(this);
    txtFailed->setTextFormat(Qt::PlainText); // names come from volumes
    txtFailed->setGeometry(64, 18, 425, 55);
    txtFailed->setFont(ArialFont(-13, true));
    txtFailed->setWordWrap(true);
    txtFailed->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Image1 = new QLabel(this);
    Image1->setGeometry(8, 16, 40, 38);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
    Image1->setAlignment(Qt::AlignCenter);

    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setGeometry(212, 142, 75, 25);
    cmdOK->setDefault(true);
    connect(cmdOK, &QPushButton::clicked, this, &QDialog::accept);

    txtMoreInfo = new QLabel(QString::fromUtf8(Texts::MoreInfo), this);
    txtMoreInfo->setTextFormat(Qt::PlainText); // names come from volumes
    txtMoreInfo->setGeometry(64, 73, 433, 49);
    txtMoreInfo->setFont(ArialFont(-12));
    txtMoreInfo->setWordWrap(true);
    txtMoreInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    txtMoreInfo->setCursor(Qt::PointingHandCursor);
    txtMoreInfo->setToolTip(QStringLiteral("Click here for more information"));
    // The label has no click signal; the event filter turns a left-button release on it into
    // txtMoreInfoClick.
    txtMoreInfo->installEventFilter(this);

    // Placed at the centre of the screen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

bool TFormatFailedBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == txtMoreInfo && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        txtMoreInfoClick();
        // Consumed, so the label never sees this release itself.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TFormatFailedBox::SetFailedText(const QString& text) {
    txtFailed->setText(text);
    // The height that the wrapped text needs at the label's fixed width of 425.
    const int needed = txtFailed->heightForWidth(txtFailed->width());
    // A longer message keeps a line's gap above the pointer to help.
    const int extra = needed > 55 ? needed - 55 + 8 : 0;
    // Every position is computed from the base values, so a second call does not add to the first.
    txtFailed->resize(txtFailed->width(), 55 + extra);
    txtMoreInfo->move(64, 73 + extra);
    cmdOK->move(212, 142 + extra);
    setFixedSize(499, 177 + extra);
    // Recentred because the height may have changed.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void TFormatFailedBox::txtMoreInfoClick() {
    ShowHelp(this, HelpTopicFormatFailed);
}
