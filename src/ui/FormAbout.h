// The about dialog: product, version and build (read from the program file's version
// record), the notice of rights, the licence agreement beside the program, the support help
// topic and links to the maker's and the product's web pages.
#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;
class TURL;
class TVersionLabel;

// The maker's web address and the product's page, without scheme.
extern const char* const CompanyAddress;
extern const char* const ProductAddress;

class TAboutBox : public QDialog {
    Q_OBJECT

public:
    explicit TAboutBox(QWidget* owner = nullptr);

    QLabel* txtProduct = nullptr;
    QLabel* Label1 = nullptr;
    TVersionLabel* VersionLabel1 = nullptr;
    QFrame* Shape1 = nullptr;
    QLabel* txtCopyright = nullptr;
    QFrame* Shape2 = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* cmdLicense = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* txtCompanyURL = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdSupport = nullptr;
    TURL* urlCompany = nullptr;
    TURL* urlVoidmark = nullptr;

    void FormCreate();
    void cmdOKClick();
    void cmdSupportClick();
    void txtCompanyURLClick();
    void txtProductClick();
    void cmdLicenseClick();

    // Where cmdLicenseClick looks for the licence agreement.
    static QString LicensePath();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildForm();
};
