/*
 * Provides the format step dialog and FormatDrive. FormatDrive turns a drive letter into a
 * zero-based index, hands it to SHFormatDriveDialog and converts any exception into SHFMT_ERROR.
 * TFormatBox's large button runs FormatDrive with the drive, confirmed volume and helper that the
 * caller set. It stores the result, error text and full-format flag in its public fields and
 * accepts; Cancel, Esc or the close box reject. Whether the format is quick is read from the
 * button's caption, so the caller must set that caption.
 */
#include "FormFormat.h"

#include "UiFonts.h"

#include "session/SessionTexts.h"

#include "ShellFormatDialog.h"

#include "platform/volume/ShellFormat.h"

#include <QConicalGradient>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <exception>

namespace {

// A disc with a rainbow-coloured surface on a grey ground, 48 x 48.
QPixmap DiscPicture() {
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(192, 192, 192));
    painter.setPen(QColor(128, 128, 128));
    painter.drawRoundedRect(QRectF(1, 1, 46, 46), 4, 4);
    // The gradient starts at 90 degrees; stop 6 repeats colour 0 at position 1.0, so the ring
    // closes on red without a seam.
    QConicalGradient rainbow(24, 24, 90);
    const QColor colours[] = {Qt::red, Qt::yellow, Qt::green, Qt::cyan, Qt::blue, Qt::magenta};
    for (int i = 0; i <= 6; ++i) {
        rainbow.setColorAt(i / 6.0, colours[i % 6]);
    }
    painter.setBrush(rainbow);
    painter.setPen(QPen(QColor(64, 64, 64), 1));
    painter.drawEllipse(QRectF(5, 5, 38, 38));
    // A small grey disc at the centre forms the hub hole.
    painter.setBrush(QColor(192, 192, 192));
    painter.drawEllipse(QRectF(19, 19, 10, 10));
    return pixmap;
}

char UpperLetter(char c) {
    // ASCII only; anything outside a to z is returned unchanged.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

LONG FormatDrive(QWidget* window, char drive, BYTE options,
                 const std::optional<VolumeIdentity>& expected, std::string* errorText,
                 std::optional<bool>* formatFull, HelperClient* remote) {
    try {
        // A stray character gives an index the shell call refuses, never another drive.
        auto index =
            static_cast<std::uint16_t>(static_cast<unsigned char>(UpperLetter(drive)) - 'A');
        return SHFormatDriveDialog(window, index, SHFMT_ID_DEFAULT, options, expected, errorText,
                                   formatFull, remote);
    } catch (const std::exception& e) {
        // errorText may be null; the message is then dropped and the result is still SHFMT_ERROR.
        if (errorText) {
            *errorText = e.what();
        }
        return SHFMT_ERROR;
    } catch (...) {
        return SHFMT_ERROR;
    }
}

TFormatBox::TFormatBox(QWidget* owner) : QDialog(owner) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);
    setFixedSize(271, 277);
    setFont(SansSerifFont(-11));

    cmdFormat = new QPushButton(this);
    cmdFormat->setGeometry(42, 173, 188, 57);
    cmdFormat->setFont(ArialFont(-13));
    cmdFormat->setIcon(QIcon(DiscPicture()));
    cmdFormat->setIconSize(QSize(48, 48));
    cmdFormat->setStyleSheet(QStringLiteral("padding-left: 2px; text-align: left;"));
    connect(cmdFormat, &QPushButton::clicked, this, [this] { cmdFormatClick(); });

    txtFormatAdvice = new QLabel(this);
    txtFormatAdvice->setTextFormat(Qt::PlainText); // names come from volumes
    txtFormatAdvice->setGeometry(9, 40, 253, 126);
    txtFormatAdvice->setFont(ArialFont(-13));
    txtFormatAdvice->setWordWrap(true);
    txtFormatAdvice->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setGeometry(42, 237, 188, 33);
    cmdCancel->setFont(ArialFont(-13, true));
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancelClick(); });

    txtStep = new QLabel(this);
    txtStep->setTextFormat(Qt::PlainText); // names come from volumes
    txtStep->move(9, 12);
    txtStep->setFont(ArialFont(-16, true));

    setTabOrder(cmdFormat, cmdCancel);
    cmdFormat->setFocus();
    // Esc and the close box end the dialog with Cancel (QDialog::reject).
}

void TFormatBox::SetStep(const QString& step) {
    txtStep->setText(step);
    // The label has no fixed size, so it is resized to fit the new text.
    txtStep->adjustSize();
}

void TFormatBox::cmdFormatClick() {
    // Any caption other than the Step3Button text gives a full format.
    const bool quick = cmdFormat->text() == QString::fromUtf8(Texts::Step3Button);
    FormatResult = FormatDrive(this, Drive, quick ? 0 : SHFMT_OPT_FULL, Volume, &ErrorText,
                               &FormatFull, Remote);
    // Accepts whatever FormatDrive returned, so an accepted dialog does not mean success; the
    // caller reads FormatResult and ErrorText.
    accept();
}

void TFormatBox::cmdCancelClick() {
    reject();
}
