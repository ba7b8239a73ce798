/*
 * Lists the wipe catalogue in an owner-drawn list beside a panel of the selected method's details.
 * Each list item stores its catalogue position in Qt::UserRole, and both drawing and details look
 * the method up again through CatalogueMethod, so a missing catalogue or a stale row shows nothing
 * instead of failing. FormCreate fills the list and then applies the stored option. The event
 * filter turns a resize of the right panel into a list repaint and a left click on Label1 into
 * help. OK or a double click writes the row back as the option.
 */
#include "FormWipeMethods.h"

#include "FormPlacement.h"
#include "HelpRequests.h"
#include "HelpViewer.h"
#include "MethodPictures.h"
#include "OwnerDrawDelegate.h"
#include "UiFonts.h"
#include "settings/GlobalsAndOptions.h"
#include "wipers/Wipers.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>

#include <exception>

namespace {

// Pixel height of every list row, handed to the delegate; the drawing below places the picture,
// the name and the drive line inside it.
constexpr int ItemHeight = 38;

// Null when there is no catalogue or the position is outside it, such as the -1 that an empty list
// reports as its current row.
TWipeMethod* CatalogueMethod(int position) {
    if (!WipeMethods || position < 0 || position >= WipeMethods->Count()) {
        return nullptr;
    }
    return WipeMethods->GetMethod(position);
}

QString YesNo(bool yes) {
    return yes ? "Yes" : "No";
}

QWidget* Panel(QWidget* parent, int height = -1) {
    auto* panel = new QWidget(parent);
    if (height >= 0) {
        panel->setFixedHeight(height);
    }
    return panel;
}

} // namespace

TWipeMethodsBox::TWipeMethodsBox(QWidget* owner) : QDialog(owner) {
    BuildForm();
    FormCreate();
}

void TWipeMethodsBox::BuildForm() {
    setObjectName("WipeMethodsBox");
    setWindowTitle("Wipe Methods");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(SansSerifFont(11));
    setFixedSize(567, 291);
    // Two pictures, indexed by PictureIndex: 0 for fewer than seven passes, 1 for seven or more.
    BigImageList = {MethodPicture(0), MethodPicture(1)};

    panTop = Panel(this, 27);
    Label4 = new QLabel("Please select one of the available wipe methods:", panTop);
    Label4->move(2, 9);
    Label4->adjustSize();

    Splitter1 = new QSplitter(Qt::Horizontal, this);
    Splitter1->setHandleWidth(3);
    Splitter1->setChildrenCollapsible(false);

    lbMethod = new QListWidget(Splitter1);
    lbMethod->setObjectName("lbMethod");
    lbMethod->setFont(SansSerifFont(11));
    lbMethod->setUniformItemSizes(true);
    lbMethod->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The delegate calls back into lbMethodDrawItem for each row, with the row index, its
    // rectangle and whether it is selected.
    lbMethod->setItemDelegate(new TOwnerDrawDelegate(
        ItemHeight,
        [this](QPainter* painter, int index, const QRect& rect, bool selected) {
            lbMethodDrawItem(painter, index, rect, selected);
        },
        lbMethod));
    lbMethod->setMinimumWidth(120);

    panRight = new QFrame(Splitter1);
    panRight->setFrameShape(QFrame::Box);
    panRight->setLineWidth(1);
    panRight->setAutoFillBackground(true);
    QPalette windowColour = panRight->palette();
    windowColour.setColor(QPalette::Window, windowColour.color(QPalette::Base));
    panRight->setPalette(windowColour);
    panRight->setMinimumWidth(200);
    // Resizes of this panel reach eventFilter, which repaints the list.
    panRight->installEventFilter(this);
    Splitter1->addWidget(lbMethod);
    Splitter1->addWidget(panRight);
    Splitter1->setStretchFactor(1, 1);
    // 258 pixels for the list and 306 for the details, so together with the 3-pixel handle they
    // fill the 567-pixel-wide dialog.
    Splitter1->setSizes({258, 567 - 258 - 3});

    Shape1 = Panel(panRight, 33);
    Shape1->setAutoFillBackground(true);
    QPalette black = Shape1->palette();
    black.setColor(QPalette::Window, Qt::black);
    Shape1->setPalette(black);
    txtMethodType = new QLabel(Shape1);
    txtMethodType->setObjectName("txtMethodType");
    txtMethodType->setFont(ArialFont(13, true));
    QPalette white = txtMethodType->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    txtMethodType->setPalette(white);
    txtMethodType->move(8, 8);

    Panel5 = Panel(panRight);
    Panel5->setFixedWidth(9);
    ediMethodDescription = new QPlainTextEdit(panRight);
    ediMethodDescription->setObjectName("ediMethodDescription");
    ediMethodDescription->setReadOnly(true);
    ediMethodDescription->setFrameShape(QFrame::NoFrame);
    ediMethodDescription->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ediMethodDescription->setFont(ArialFont(11));
    ediMethodDescription->setFocusPolicy(Qt::ClickFocus);

    panDetails = Panel(panRight, 70);
    Bevel1 = new QFrame(panDetails);
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(0, 0, 2000, 5);
    // Pointers to the members, so the loop below builds the four attribute labels and stores each
    // one in its own field. They are spaced 16 pixels apart (y = 3, 19, 35, 51) inside the
    // 70-pixel details panel.
    QLabel** attributes[] = {&txtSecurityLevel, &txtStopSoftware, &txtStopHardware, &txtCompressed};
    const char* attributeNames[] = {"txtSecurityLevel", "txtStopSoftware", "txtStopHardware",
                                    "txtCompressed"};
    for (int i = 0; i < 4; ++i) {
        QLabel* label = new QLabel(panDetails);
        label->setObjectName(attributeNames[i]);
        label->setFont(ArialFont(13, true));
        label->move(8, 3 + 16 * i);
        *attributes[i] = label;
    }

    auto* middle = new QHBoxLayout;
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(0);
    middle->addWidget(Panel5);
    middle->addWidget(ediMethodDescription, 1);
    auto* right = new QVBoxLayout(panRight);
    right->setContentsMargins(1, 1, 1, 1);
    right->setSpacing(0);
    right->addWidget(Shape1);
    right->addLayout(middle, 1);
    right->addWidget(panDetails);

    panBottom = Panel(this, 49);
    cmdOK = new QPushButton("OK", panBottom);
    cmdOK->setGeometry(5, 16, 71, 23);
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton("Cancel", panBottom);
    cmdCancel->setGeometry(82, 16, 71, 23);
    cmdHelp = new QPushButton("Help", panBottom);
    cmdHelp->setGeometry(160, 16, 71, 23);
    Label1 = new QLabel("Would you like to create your own wipe methods? Quorvane Effacio can "
                        "help you. Click here...",
                        panBottom);
    Label1->setObjectName("Label1");
    Label1->setGeometry(264, 11, 297, 33);
    Label1->setWordWrap(true);
    QFont link = ArialFont(12);
    link.setUnderline(true);
    Label1->setFont(link);
    QPalette blue = Label1->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    Label1->setPalette(blue);
    Label1->setCursor(Qt::PointingHandCursor);
    // Label1 has no click signal; eventFilter catches its left-button release so that it acts as a
    // link.
    Label1->installEventFilter(this);

    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(0);
    form->addWidget(panTop);
    form->addWidget(Splitter1, 1);
    form->addWidget(panBottom);

    connect(cmdOK, &QPushButton::clicked, this, &TWipeMethodsBox::cmdOKClick);
    // Cancel closes without touching the option.
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cmdHelp, &QPushButton::clicked, this, &TWipeMethodsBox::cmdHelpClick);
    connect(lbMethod, &QListWidget::currentRowChanged, this, &TWipeMethodsBox::lbMethodClick);
    // A double click chooses the method just as OK does.
    connect(lbMethod, &QListWidget::itemDoubleClicked, this, &TWipeMethodsBox::cmdOKClick);
    auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(f1, &QShortcut::activated, this, &TWipeMethodsBox::cmdHelpClick);
}

// Zero or one pass is Low, two to six is Normal and seven or more is High; a 3-pass method reads
// Normal.
QString TWipeMethodsBox::SecurityLevelText(const TWipeMethod& method) {
    const int passes = method.PassCount();
    if (passes < 2) {
        return "Low";
    }
    return passes < 7 ? "Normal" : "High";
}

int TWipeMethodsBox::PictureIndex(const TWipeMethod& method) {
    return method.PassCount() >= 7 ? 1 : 0;
}

QString TWipeMethodsBox::DriveKindLine(const TWipeMethod& method) {
    return QString("for normal ") + (method.HasRandomPass() ? "& compressed " : "") + "drives";
}

void TWipeMethodsBox::FormCreate() {
    FillMethodList();
    // A position outside the list (a negative one included) keeps the first item, which
    // FillMethodList selected.
    const int position = WipeMethodIndexOption != nullptr ? WipeMethodIndexOption->Value : -1;
    if (position >= 0 && position <= lbMethod->count() - 1) {
        lbMethod->setCurrentRow(position);
        // Called directly because currentRowChanged does not fire when the stored position is
        // already the current row, such as 0.
        ShowMethodDetails();
    }
    CenterOverMainWindow(this);
}

void TWipeMethodsBox::FillMethodList() {
    // Remembered so that refilling keeps the selection where it was; before the first fill there
    // is no row and 0 is used.
    int sel = lbMethod->currentRow() >= 0 ? lbMethod->currentRow() : 0;
    // A failure while filling is passed on, but only after updates resumed and the details
    // show what the list holds.
    std::exception_ptr failure;
    lbMethod->setUpdatesEnabled(false);
    // With signals blocked, clearing and adding do not reach lbMethodClick, which would otherwise
    // show the details of a half-filled list.
    lbMethod->blockSignals(true);
    try {
        lbMethod->clear();
        const int count = WipeMethods ? WipeMethods->Count() : 0;
        for (int position = 0; position < count; ++position) {
            auto* item = new QListWidgetItem(
                QString::fromUtf8(WipeMethods->GetMethod(position)->Name.c_str()));
            item->setData(Qt::UserRole, position);
            lbMethod->addItem(item);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    lbMethod->blockSignals(false);
    lbMethod->setUpdatesEnabled(true);
    // Pulls the old row into the new list: row 4 with three methods becomes 2. An empty list gives
    // -1, which clears the selection, and the details then clear too.
    if (sel > lbMethod->count() - 1) {
        sel = lbMethod->count() - 1;
    }
    lbMethod->setCurrentRow(sel);
    ShowMethodDetails();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// With no method, all five labels and the description are blanked, so nothing from an earlier
// method stays on show.
void TWipeMethodsBox::ShowMethodDetails() {
    const TWipeMethod* method = CatalogueMethod(lbMethod->currentRow());
    if (method == nullptr) {
        ediMethodDescription->clear();
        for (QLabel* label :
             {txtSecurityLevel, txtStopSoftware, txtStopHardware, txtCompressed, txtMethodType}) {
            label->clear();
        }
        return;
    }
    ediMethodDescription->setPlainText(QString::fromUtf8(method->Description.c_str()));
    const int passes = method->PassCount();
    // Software recovery counts as stopped from one pass, and hardware recovery from seven passes,
    // the same threshold as High.
    const std::pair<QLabel*, QString> texts[] = {
        {txtSecurityLevel, "Security Level: " + SecurityLevelText(*method)},
        {txtStopSoftware, "Stops software recovery (unerase) tools: " + YesNo(passes >= 1)},
        {txtStopHardware, "Stops hardware recovery tools: " + YesNo(passes >= 7)},
        {txtCompressed, "Works with compressed drives: " + YesNo(method->HasRandomPass())},
        {txtMethodType, method->IsStandard ? "Standard wipe method" : "User defined wipe method"}};
    for (const auto& [label, text] : texts) {
        label->setText(text);
        // The labels are placed with move rather than a layout, so each one is resized to fit its
        // new text.
        label->adjustSize();
    }
}

void TWipeMethodsBox::lbMethodDrawItem(QPainter* painter, int index, const QRect& rect,
                                       bool /*selected*/) {
    // The background uses whatever brush the painter holds on entry, so how a selected row looks
    // is left to the delegate.
    painter->fillRect(rect, painter->brush());
    const QListWidgetItem* item = lbMethod->item(index);
    const TWipeMethod* method =
        item != nullptr ? CatalogueMethod(item->data(Qt::UserRole).toInt()) : nullptr;
    if (method == nullptr) {
        return;
    }
    // The picture sits 3 pixels below the row's top, and the texts start 34 pixels in, to the
    // right of it.
    painter->drawPixmap(rect.left(), rect.top() + 3, BigImageList[PictureIndex(*method)]);

    QFont name = painter->font();
    name.setBold(true);
    painter->setFont(name);
    const QFontMetrics nameMetrics(name);
    // The baseline is set at ascent below top + 6, so the top of the name's character cell is 6
    // pixels below the row's top.
    painter->drawText(QPoint(rect.left() + 34, rect.top() + 6 + nameMetrics.ascent()),
                      QString::fromUtf8(method->Name.c_str()));

    const QFont small = ArialFont(9);
    painter->setFont(small);
    const QFontMetrics smallMetrics(small);
    // The small line's character cell ends two pixels above the row's bottom. For a row with
    // bottom 37 and a font 11 high with ascent 9, the baseline is 37 - 11 - 2 + 9 + 1 = 34.
    painter->drawText(QPoint(rect.left() + 34,
                             rect.bottom() - smallMetrics.height() - 2 + smallMetrics.ascent() + 1),
                      DriveKindLine(*method));

    // The first row gets no line along its top; every row gets one along its bottom.
    if (index > 0) {
        painter->drawLine(rect.left() + 2, rect.top(), rect.right() - 2, rect.top());
    }
    painter->drawLine(rect.left() + 2, rect.bottom(), rect.right() - 2, rect.bottom());
}

// A splitter move changes the list's width, so the rows are repainted to their new width.
void TWipeMethodsBox::panRightResize() {
    lbMethod->viewport()->update();
}

void TWipeMethodsBox::lbMethodClick() {
    ShowMethodDetails();
}

void TWipeMethodsBox::cmdOKClick() {
    // An empty catalogue leaves nothing to choose, and no position to store.
    const int position = lbMethod->currentRow();
    // Without the option object, or with nothing selected, nothing is stored, but the dialog still
    // closes as accepted.
    if (WipeMethodIndexOption != nullptr && CatalogueMethod(position) != nullptr) {
        WipeMethodIndexOption->Value = position;
    }
    accept();
}

void TWipeMethodsBox::cmdHelpClick() {
    ShowHelp(this, HelpTopicWipeMethods);
}

// The link label opens the same wipe-methods topic as the Help button.
void TWipeMethodsBox::Label1Click() {
    cmdHelpClick();
}

// A resize is passed on after the repaint; a left release on Label1 is consumed so that it does
// nothing further. Everything else goes to QDialog.
bool TWipeMethodsBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panRight && event->type() == QEvent::Resize) {
        panRightResize();
    } else if (watched == Label1 && event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Label1Click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
