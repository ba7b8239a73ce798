/*
 * Shows one version field of a program file as the label's caption. Each setter stores its value
 * and, only when the value changed, rebuilds the caption through UpdateCaption, GetInfoText and
 * ReadField. ReadField reads the whole version block anew on every call. The field's key and
 * default prefix come from the Resources table by enum index. The language-and-charset code is
 * either set by the caller or taken from the file's first translation on the first read, and a
 * file-derived code is cleared again when the file name changes. Failures become caption text
 * rather than errors.
 */
#include "verslab.h"

#include "platform/version/VersionInfo.h"
#include "platform/version/VersionRecord.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// One row per TVersionResources value: the string table key and the default caption prefix.
struct ResourceInfo {
    const char* key;
    const char* prefix;
};

// Indexed by the enum's numeric value, so the rows must stay in the enum's order, vrCompanyName
// (0) through vrFlags (9).
constexpr ResourceInfo Resources[] = {{"CompanyName", "Company Name:"},
                                      {"FileDescription", "File Description:"},
                                      {"FileVersion", "File Version:"},
                                      {"InternalName", "Internal Name:"},
                                      {"LegalCopyright", "Legal Copyright:"},
                                      {"OriginalFilename", "Original Filename:"},
                                      {"ProductName", "Product Name:"},
                                      {"ProductVersion", "Product Version:"},
                                      {"Comments", "Comments:"},
                                      {"Flags", "Flags:"}};

// An index outside 0..vrFlags falls back to the FileVersion row instead of reading past the table;
// a value of 12, for example, yields key "FileVersion".
const ResourceInfo& InfoOf(TVersionResources resource) {
    const int index = static_cast<int>(resource);
    return Resources[index >= 0 && index <= vrFlags ? index : vrFileVersion];
}

constexpr const char* NoData = "< No Data Available >";
constexpr const char* RetrieveError = "< Error retrieving version info >";
constexpr const char* TranslationError = "< Error retrieving translation info >";
constexpr const char* NoVersionInfo = "< No Version Info >";

} // namespace

const char* VersionResourceKeyOf(TVersionResources resource) {
    return InfoOf(resource).key;
}

const char* VersionResourceDefaultPrefix(TVersionResources resource) {
    return InfoOf(resource).prefix;
}

TVersionLabel::TVersionLabel(QWidget* parent) : QLabel(parent) {
    setWordWrap(false);
    FShowInfoPrefix = true;
    // "-1" means no translation chosen yet; the first read replaces it with the file's first one.
    FLangCharset = "-1";
    // Key and prefix are given here so that SetVersionResource finds them changed.
    FVersionResource = vrFileVersion;
    SetVersionResource(vrFileVersion);
}

// The key is set before the prefix, so a new key briefly becomes the prefix and the default prefix
// then overwrites it. With vrCompanyName the prefix goes "CompanyName", then "Company Name:", and
// the caption can be rebuilt twice.
void TVersionLabel::SetVersionResource(TVersionResources value) {
    FVersionResource = value;
    SetVersionResourceKey(InfoOf(value).key);
    SetInfoPrefix(InfoOf(value).prefix);
}

void TVersionLabel::SetVersionResourceKey(const std::string& value) {
    if (value != FVersionResourceKey) {
        FVersionResourceKey = value;
        SetInfoPrefix(value);
    }
}

void TVersionLabel::SetInfoPrefix(const std::string& value) {
    if (value != FInfoPrefix) {
        FInfoPrefix = value;
        UpdateCaption();
    }
}

void TVersionLabel::SetShowInfoPrefix(bool value) {
    if (value != FShowInfoPrefix) {
        FShowInfoPrefix = value;
        UpdateCaption();
    }
}

void TVersionLabel::SetLangCharset(const std::string& value) {
    // A translation given by the caller is marked as not taken from the file, so a later
    // SetFileName keeps it.
    FLangCharsetFromFile = false;
    if (value != FLangCharset) {
        FLangCharset = value;
        UpdateCaption();
    }
}

void TVersionLabel::SetFileName(const QString& value) {
    if (value != FFileName) {
        FFileName = value;
        // A translation taken from the old file's list says nothing about the new file.
        if (FLangCharsetFromFile) {
            FLangCharset = "-1";
            FLangCharsetFromFile = false;
        }
        UpdateCaption();
    }
}

void TVersionLabel::UpdateCaption() {
    std::string text;
    GetInfoText(text);
    setText(QString::fromUtf8(text.c_str()));
    // Without word wrap the label is resized to fit its one-line text.
    if (!wordWrap()) {
        adjustSize();
    }
}

void TVersionLabel::GetInfoText(std::string& text) {
    text = ReadField();
    if (FShowInfoPrefix) {
        text = FInfoPrefix + " " + text;
    }
}

std::string TVersionLabel::ReadField() {
    // An empty file name means the running executable.
    const QString path = FFileName.isEmpty() ? QCoreApplication::applicationFilePath() : FFileName;
    const QByteArray fileName = path.toUtf8();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(fileName.constData(), &handle);
    // A size of zero means the file has no version block or could not be read.
    if (size == 0) {
        return NoData;
    }
    std::vector<BYTE> buffer(std::size_t{size} + 1);
    if (!GetFileVersionInfoA(fileName.constData(), handle, size + 1, buffer.data())) {
        return RetrieveError;
    }
    // The flags live in the fixed part of the block, not in a string table, so no translation
    // lookup is done for them.
    if (FVersionResource == vrFlags) {
        return FlagsText(buffer.data());
    }
    void* value = nullptr;
    UINT length = 0;
    // The translation list holds pairs of little-endian 16-bit words, language first and then code
    // page. Bytes 23 01 56 04 become "01230456", eight upper-case hex digits that name the string
    // table. The result is stored with the from-file mark, so a new file name resets it.
    if (FLangCharset == "-1") {
        if (!VerQueryValueA(buffer.data(), "\\VarFileInfo\\Translation", &value, &length) ||
            length < 4) {
            return TranslationError;
        }
        const auto* words = static_cast<const BYTE*>(value);
        const unsigned language = words[0] | (words[1] << 8);
        const unsigned codePage = words[2] | (words[3] << 8);
        char digits[9];
        std::snprintf(digits, sizeof digits, "%04X%04X", language, codePage);
        FLangCharset = digits;
        FLangCharsetFromFile = true;
    }
    // For key "FileVersion" and translation "01230456" the path is
    // \StringFileInfo\01230456\FileVersion.
    const std::string subBlock = "\\StringFileInfo\\" + FLangCharset + "\\" + FVersionResourceKey;
    if (!VerQueryValueA(buffer.data(), subBlock.c_str(), &value, &length)) {
        return RetrieveError;
    }
    // The length counts the terminating zero, so anything under 2 is an empty value; the zero is
    // left out of the returned string.
    if (length < 2) {
        return NoVersionInfo;
    }
    return std::string(static_cast<const char*>(value), length - 1);
}

std::string TVersionLabel::FlagsText(const void* block) {
    void* value = nullptr;
    UINT length = 0;
    // "\\" asks for the root block, the fixed-size version record whose FileFlags is tested below.
    if (!VerQueryValueA(block, "\\", &value, &length)) {
        return RetrieveError;
    }
    if (length < 2) {
        return std::string();
    }
    TFixedVersionInfo fixed;
    // Copies no more than sizeof fixed, however long the returned block is.
    std::memcpy(&fixed, value, std::min<std::size_t>(length, sizeof fixed));
    static const std::pair<DWORD, const char*> names[] = {
        {VS_FF_DEBUG, ", Debug Build"},         {VS_FF_PRERELEASE, ", Pre-Release Build"},
        {VS_FF_PATCHED, ", Patched Build"},     {VS_FF_PRIVATEBUILD, ", Private Build"},
        {VS_FF_INFOINFERRED, ", InfoInferred"}, {VS_FF_SPECIALBUILD, ", Special Build"}};
    std::string text;
    for (const auto& [bit, name] : names) {
        if ((fixed.FileFlags & bit) != 0) {
            text += name;
        }
    }
    // Each name starts with ", ", so the leading two characters are cut. Debug plus Patched gives
    // "Debug Build, Patched Build", and no set flag gives an empty string.
    if (!text.empty() && text[0] == ',') {
        text.erase(0, 2);
    }
    return text;
}
