/*
 * Builds addresses from a scheme prefix and a scheme-less address (TURL), and hands a local path
 * or an address to the desktop's handler, or to an opener set by SetShellOpener. ShellOpenDocument
 * checks its input before any handler sees it, and TURL::OpenURL goes through it with the prefixed
 * address.
 */
#include "URL.h"

#include <QDesktopServices>
#include <QFileInfo>

#include <iterator>
#include <utility>

namespace {

// A function-local static: it is empty until SetShellOpener sets one, and the same one serves
// every later call.
TShellOpener& Opener() {
    static TShellOpener opener;
    return opener;
}

} // namespace

QString URLTypePrefix(TURLType type) {
    static const char* const prefixes[] = {"file://", "ftp://", "gopher://", "http://", "https://",
                                           "mailto:", "news:",  "telnet:",   "wais:"};
    const int index = static_cast<int>(type);
    // A value outside the table, such as one cast from an int, gives an empty prefix, so
    // FullAddress is then the URL alone.
    if (index < 0 || index >= static_cast<int>(std::size(prefixes))) {
        return QString();
    }
    return QString::fromLatin1(prefixes[index]);
}

void SetShellOpener(TShellOpener opener) {
    Opener() = std::move(opener);
}

int ShellOpenDocument(const QString& fileName, const QString& parameters, const QString& /*folder*/,
                      int /*showCommand*/) {
    if (fileName.isEmpty() || !parameters.isEmpty()) {
        return SE_ERR_BADFORMAT;
    }
    QUrl url;
    if (fileName.startsWith('/')) {
        if (!QFileInfo::exists(fileName)) {
            return SE_ERR_FNF;
        }
        url = QUrl::fromLocalFile(fileName);
    } else {
        url = QUrl(fileName, QUrl::StrictMode);
        // "example.org" parses with no scheme and is refused as SE_ERR_BADFORMAT.
        if (!url.isValid() || url.scheme().isEmpty()) {
            return SE_ERR_BADFORMAT;
        }
    }
    const bool accepted = Opener() ? Opener()(url) : QDesktopServices::openUrl(url);
    return accepted ? ShellOpenSucceeded : SE_ERR_NOASSOC;
}

TURL::TURL(QObject* owner) : QObject(owner) {}

void TURL::SetURL(const QString& value) {
    if (value != FURL) {
        FURL = value;
    }
}

void TURL::SetURLType(TURLType value) {
    if (value != FURLType) {
        FURLType = value;
    }
}

void TURL::SetURLTypeOrdinal(int value) {
    // Property writes outside utFile..utWais are dropped, keeping the current type.
    if (value >= utFile && value <= utWais) {
        SetURLType(static_cast<TURLType>(value));
    }
}

QString TURL::FullAddress() const {
    return URLTypePrefix(FURLType) + FURL;
}

bool TURL::OpenURL() const {
    if (FURL.isEmpty()) {
        return false;
    }
    // Only ShellOpenSucceeded is above 32, so true means the handler accepted the address.
    return ShellOpenDocument(FullAddress(), QString(), QString(), SW_SHOWNOACTIVATE) > 32;
}
