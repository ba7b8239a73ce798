#include "FormAbout.h"

#include "FormPlacement.h"
#include "HelpRequests.h"
#include "HelpViewer.h"
#include "ProgramData.h"
#include "URL.h"
#include "UiFonts.h"
#include "verslab.h"

#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>

const char* const CompanyAddress = "www.quorvane.example";
const char* const ProductAddress = "www.quorvane.example/voidmark/";

namespace {

constexpr const char* Copyright =
    "Copyright \u00A9 2026 Quorvane Voidmark contributors\nAll rights reserved.";
constexpr const char* LegalWarning =
    "This program is protected by copyright law. It may be reproduced and distributed only "
    "as the licence agreement permits; any other reproduction or distribution of this "
    "program, or of any part of it, is not authorised.";

// Places the label at absolute coordinates; the form uses no layouts, so every child is sized
// here.
QLabel* MakeLabel(const QString& text, QWidget* parent, int x, int y, int w, int h,
                  const QFont& font) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(x, y, w, h);
    label->setFont(font);
    return label;
}

QFrame* Separator(QWidget* parent, int y) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    // The line spans the whole width of the dialog, at the given top.
    line->setGeometry(0, y, 414, 2);
    return line;
}

} // namespace

TAboutBox::TAboutBox(QWidget* owner) : QDialog(owner) {
    BuildForm();
    FormCreate();
}

void TAboutBox::BuildForm() {
    setObjectName("AboutBox");
    setWindowTitle("About Quorvane Voidmark");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(SansSerifFont(11));
    setFixedSize(413, 321);

    // The two URL objects hold what the link labels open; the labels themselves only show text.
    urlCompany = new TURL(this);
    urlCompany->SetURL(CompanyAddress);
    urlCompany->SetURLType(utHttp);
    urlVoidmark = new TURL(this);
    urlVoidmark->SetURL(ProductAddress);
    urlVoidmark->SetURLType(utHttp);

    txtProduct = MakeLabel("Quorvane Voidmark\u2122", this, 8, 6, 289, 59, ArialFont(24, true));
    txtProduct->setObjectName("txtProduct");
    txtProduct->setWordWrap(true);
    txtProduct->setCursor(Qt::PointingHandCursor);
    txtProduct->setToolTip(QString("Visit ") + ProductAddress);
    // QLabel has no click signal; the filter below makes this label act as the product link.
    txtProduct->installEventFilter(this);

    Label1 =
        MakeLabel("Version " VOIDMARK_PRODUCT_VERSION, this, 8, 79, 70, 16, ArialFont(13, true));
    VersionLabel1 = new TVersionLabel(this);
    VersionLabel1->setObjectName("VersionLabel1");
    VersionLabel1->setFont(ArialFont(12));
    VersionLabel1->move(94, 80);
    // In the form's order: the resource sets key and prefix, the form's prefix wins.
    VersionLabel1->SetVersionResource(vrFileVersion);
    VersionLabel1->SetVersionResourceKey("FileVersion");
    VersionLabel1->SetInfoPrefix("Build ");
    VersionLabel1->SetShowInfoPrefix(true);
    VersionLabel1->SetLangCharset("-1");

    Shape1 = Separator(this, 98);
    txtCopyright = MakeLabel(QString(), this, 8, 108, 353, 47, ArialFont(13));
    txtCopyright->setObjectName("txtCopyright");
    txtCopyright->setWordWrap(true);
    Shape2 = Separator(this, 161);
    Label2 = MakeLabel(QString(), this, 8, 169, 241, 40, font());
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Label2->setWordWrap(true);
    cmdLicense = new QPushButton("View License Agreement", this);
    cmdLicense->setGeometry(262, 177, 137, 25);
    // Not auto-default, so Enter still goes to OK, the default button, while License has focus.
    cmdLicense->setAutoDefault(false);
    Label4 = MakeLabel(LegalWarning, this, 8, 213, 386, 65, font());
    Label4->setWordWrap(true);
    Label4->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // The bottom band is 34 high and starts 34 above the dialog's 321-pixel height, so it fills
    // the lower edge across the full width.
    txtCompanyURL = MakeLabel(QString("Quorvane - ") + CompanyAddress, this, 0, 321 - 34, 413, 34,
                              ArialFont(21));
    txtCompanyURL->setObjectName("txtCompanyURL");
    txtCompanyURL->setAlignment(Qt::AlignCenter);
    // Without autofill the black Window colour would not be painted behind the white text.
    txtCompanyURL->setAutoFillBackground(true);
    QPalette inverse = txtCompanyURL->palette();
    inverse.setColor(QPalette::Window, Qt::black);
    inverse.setColor(QPalette::WindowText, Qt::white);
    txtCompanyURL->setPalette(inverse);
    txtCompanyURL->setCursor(Qt::PointingHandCursor);
    txtCompanyURL->setToolTip(QString("Visit ") + CompanyAddress);
    txtCompanyURL->installEventFilter(this);

    cmdOK = new QPushButton("OK", this);
    cmdOK->setGeometry(316, 7, 81, 25);
    cmdOK->setDefault(true);
    cmdSupport = new QPushButton("&Support", this);
    cmdSupport->setGeometry(316, 36, 81, 25);
    cmdSupport->setAutoDefault(false);

    connect(cmdOK, &QPushButton::clicked, this, &TAboutBox::cmdOKClick);
    connect(cmdSupport, &QPushButton::clicked, this, &TAboutBox::cmdSupportClick);
    connect(cmdLicense, &QPushButton::clicked, this, &TAboutBox::cmdLicenseClick);
    // F1 opens the same support topic as the Support button.
    auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(f1, &QShortcut::activated, this, &TAboutBox::cmdSupportClick);
}

void TAboutBox::FormCreate() {
    txtCopyright->setText(QString::fromUtf8(Copyright));
    // Runs after BuildForm has fixed the dialog's size.
    CenterOverMainWindow(this);
}

void TAboutBox::cmdOKClick() {
    accept();
}

void TAboutBox::cmdSupportClick() {
    ShowHelp(this, HelpTopicSupport);
}

void TAboutBox::txtCompanyURLClick() {
    urlCompany->OpenURL();
}

void TAboutBox::txtProductClick() {
    urlVoidmark->OpenURL();
}

// Resolved on each call through ProgramDataPath, so the path follows wherever that function
// points.
QString TAboutBox::LicensePath() {
    return ProgramDataPath("license.txt");
}

void TAboutBox::cmdLicenseClick() {
    // A missing file opens nothing and says nothing: ShellOpenDocument checks it exists.
    ShellOpenDocument(LicensePath(), QString(), QString(), SW_SHOWNORMAL);
}

bool TAboutBox::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == txtCompanyURL) {
            txtCompanyURLClick();
            return true;
        }
        if (watched == txtProduct) {
            txtProductClick();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
