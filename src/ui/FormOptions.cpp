/*
 * Builds the options dialog in code, loads its four controls from the global option objects when
 * it is made and writes them back only on OK. Each option may be unset; an unset one is neither
 * shown nor stored. The disk buffer combo lists WriteBufferSizes in order, and the option holds
 * the combo's index, not the size in KB.
 */
#include "FormOptions.h"

#include "FormPlacement.h"
#include "HelpRequests.h"
#include "HelpViewer.h"
#include "UiFonts.h"
#include "settings/GlobalsAndOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>

TOptionsBox::TOptionsBox(QWidget* owner) : QDialog(owner) {
    BuildForm();
    FormCreate();
}

void TOptionsBox::BuildForm() {
    setObjectName("OptionsBox");
    setWindowTitle("Options");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(SansSerifFont(11));
    setFixedSize(309, 238);

    PageControl1 = new QTabWidget(this);
    PageControl1->setGeometry(8, 8, 289, 193);
    // Created without a parent; addTab gives the tab widget ownership.
    TabSheet1 = new QWidget;
    PageControl1->addTab(TabSheet1, "Wipe settings");

    GroupBox1 = new QGroupBox(TabSheet1);
    GroupBox1->setGeometry(8, 8, 265, 145);
    chkNoBuffering = new QCheckBox("No intermediate &buffering/caching (faster)", GroupBox1);
    chkNoBuffering->setObjectName("chkNoBuffering");
    chkNoBuffering->setGeometry(8, 24, 249, 17);
    Label1 = new QLabel("Disk buffer", GroupBox1);
    Label1->move(8, 56);
    Label1->adjustSize();
    cbDiskBuffer = new QComboBox(GroupBox1);
    cbDiskBuffer->setObjectName("cbDiskBuffer");
    cbDiskBuffer->setEditable(false);
    // Item i shows WriteBufferSizes[i], so the combo index and the option value stay in step only
    // while that list is unchanged.
    for (int kb : WriteBufferSizes) {
        cbDiskBuffer->addItem(QString::number(kb) + " KB");
    }
    cbDiskBuffer->setGeometry(72, 53, 97, cbDiskBuffer->sizeHint().height());
    // Ties the label to the combo for keyboard focus and accessibility.
    Label1->setBuddy(cbDiskBuffer);
    chkShowErrors = new QCheckBox("When errors occur, display report window", GroupBox1);
    chkShowErrors->setObjectName("chkShowErrors");
    chkShowErrors->setGeometry(8, 88, 225, 17);
    chkStayMounted = new QCheckBox("Never &unmount the volume during a wipe", GroupBox1);
    chkStayMounted->setObjectName("chkStayMounted");
    chkStayMounted->setToolTip("A wipe unmounts the volume for a few seconds to write the free "
                               "blocks that the file system keeps from every file; with this "
                               "set they are not reached, and the wipe says so.");
    chkStayMounted->setGeometry(8, 116, 249, 17);

    cmdOK = new QPushButton("OK", this);
    cmdOK->setGeometry(64, 208, 73, 23);
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton("Cancel", this);
    cmdCancel->setGeometry(144, 208, 73, 23);
    cmdHelp = new QPushButton("Help", this);
    cmdHelp->setGeometry(224, 208, 73, 23);

    connect(cmdOK, &QPushButton::clicked, this, &TOptionsBox::cmdOKClick);
    connect(cmdCancel, &QPushButton::clicked, this, &TOptionsBox::cmdCancelClick);
    connect(cmdHelp, &QPushButton::clicked, this, &TOptionsBox::cmdHelpClick);
    // F1 opens the same help topic as the Help button.
    auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(f1, &QShortcut::activated, this, &TOptionsBox::cmdHelpClick);
}

void TOptionsBox::FormCreate() {
    // Without loaded settings the dialog shows the form's own state and stores nothing.
    if (NoCachingBufferingOption != nullptr) {
        chkNoBuffering->setChecked(NoCachingBufferingOption->Value);
    }
    if (ShowErrorsOption != nullptr) {
        chkShowErrors->setChecked(ShowErrorsOption->Value);
    }
    if (StayMountedOption != nullptr) {
        chkStayMounted->setChecked(StayMountedOption->Value);
    }
    if (WriteBufferSizeOption != nullptr) {
        // The value is validated at start-up; one out of range still selects nothing
        // rather than a size the user did not choose.
        const int value = WriteBufferSizeOption->Value;
        // Example: value 2 selects the third size; -1 or any value past the last item shows an
        // empty combo.
        cbDiskBuffer->setCurrentIndex(value >= 0 && value < cbDiskBuffer->count() ? value : -1);
    }
    // Runs last, once the dialog's size is fixed.
    CenterOverMainWindow(this);
}

void TOptionsBox::cmdOKClick() {
    if (NoCachingBufferingOption != nullptr) {
        NoCachingBufferingOption->Value = chkNoBuffering->isChecked();
    }
    if (ShowErrorsOption != nullptr) {
        ShowErrorsOption->Value = chkShowErrors->isChecked();
    }
    if (StayMountedOption != nullptr) {
        StayMountedOption->Value = chkStayMounted->isChecked();
    }
    // An empty selection leaves the stored size as it was, so a bad start-up value is not
    // overwritten with -1.
    if (WriteBufferSizeOption != nullptr && cbDiskBuffer->currentIndex() >= 0) {
        WriteBufferSizeOption->Value = cbDiskBuffer->currentIndex();
    }
    // Accepts only after every store, so the caller sees the new values when exec returns.
    accept();
}

void TOptionsBox::cmdCancelClick() {
    // Only cmdOKClick writes the options, so Cancel, Esc and the close box leave the globals as
    // they were at opening.
    reject();
}

void TOptionsBox::cmdHelpClick() {
    ShowHelp(this, HelpTopicOptions);
}
