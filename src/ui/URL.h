// Web links: TURL holds an address without its scheme and opens it with the desktop's
// handler; ShellOpenDocument hands a document or address to that handler.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

enum TURLType {
    utFile = 0,
    utFtp = 1,
    utGopher = 2,
    utHttp = 3,
    utHttps = 4,
    utMailto = 5,
    utNews = 6,
    utTelnet = 7,
    utWais = 8
};

// "file://", "ftp://", … "mailto:", … in the order of TURLType.
QString URLTypePrefix(TURLType type);

// Results of ShellOpenDocument: above 32 the handler accepted the document.
constexpr int ShellOpenSucceeded = 42;
constexpr int SE_ERR_FNF = 2;        // a local file that does not exist
constexpr int SE_ERR_NOASSOC = 31;   // no handler, or the handler refused
constexpr int SE_ERR_BADFORMAT = 11; // not a path nor an address, or arguments given

// Shows commands, as callers pass them; the desktop decides how its handler shows itself.
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWNOACTIVATE = 4;

// Hands fileName to the desktop's handler: an absolute path opens as a local file, anything
// else must be an address with a scheme. parameters must be empty (a handler is never given
// arguments of ours) and folder is not used. Never runs a shell.
int ShellOpenDocument(const QString& fileName, const QString& parameters, const QString& folder,
                      int showCommand);

// Test seam: replaces the desktop's handler; returns whether the address was accepted. An
// empty function puts QDesktopServices back.
using TShellOpener = std::function<bool(const QUrl& url)>;
void SetShellOpener(TShellOpener opener);

class TURL : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString URL READ GetURL WRITE SetURL)
    Q_PROPERTY(int URLType READ GetURLTypeOrdinal WRITE SetURLTypeOrdinal)

public:
    explicit TURL(QObject* owner = nullptr);

    const QString& GetURL() const { return FURL; }
    void SetURL(const QString& value);
    TURLType GetURLType() const { return FURLType; }
    void SetURLType(TURLType value);

    // True when the handler accepted the address; an empty URL is never handed on.
    bool OpenURL() const;
    // The address OpenURL hands on: the scheme's prefix followed by URL.
    QString FullAddress() const;

private:
    int GetURLTypeOrdinal() const { return FURLType; }
    void SetURLTypeOrdinal(int value);

    QString FURL;
    TURLType FURLType = utHttp;
};
