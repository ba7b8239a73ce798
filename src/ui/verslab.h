// A label that shows one field of the version record embedded in the running program's file
// (or in the file that FileName names), with an optional prefix.
#pragma once

#include <QLabel>
#include <QString>

#include <string>

enum TVersionResources {
    vrCompanyName = 0,
    vrFileDescription = 1,
    vrFileVersion = 2,
    vrInternalName = 3,
    vrLegalCopyright = 4,
    vrOriginalFilename = 5,
    vrProductName = 6,
    vrProductVersion = 7,
    vrComments = 8,
    vrFlags = 9
};

// The string table key of a field ("FileVersion") and its default prefix ("File Version:").
const char* VersionResourceKeyOf(TVersionResources resource);
const char* VersionResourceDefaultPrefix(TVersionResources resource);

class TVersionLabel : public QLabel {
    Q_OBJECT

public:
    explicit TVersionLabel(QWidget* parent = nullptr);

    TVersionResources GetVersionResource() const { return FVersionResource; }
    // Also sets the key and the default prefix of the field, in that order.
    void SetVersionResource(TVersionResources value);
    const std::string& GetVersionResourceKey() const { return FVersionResourceKey; }
    // A different key also becomes the prefix.
    void SetVersionResourceKey(const std::string& value);
    const std::string& GetInfoPrefix() const { return FInfoPrefix; }
    void SetInfoPrefix(const std::string& value);
    bool GetShowInfoPrefix() const { return FShowInfoPrefix; }
    void SetShowInfoPrefix(bool value);
    // Eight hexadecimal digits (language, code page) or "-1": the record's first translation,
    // which the first reading then stores here.
    const std::string& GetLangCharset() const { return FLangCharset; }
    void SetLangCharset(const std::string& value);

    // The program file whose record is shown; empty (the default) is the running program's.
    const QString& GetFileName() const { return FFileName; }
    void SetFileName(const QString& value);

    // The text the label shows; every failure becomes a text in angle brackets.
    void GetInfoText(std::string& text);
    void UpdateCaption();

private:
    // The field's text without the prefix.
    std::string ReadField();
    std::string FlagsText(const void* block);

    TVersionResources FVersionResource = vrFileVersion;
    std::string FInfoPrefix;
    bool FShowInfoPrefix = true;
    std::string FVersionResourceKey;
    std::string FLangCharset = "-1";
    bool FLangCharsetFromFile = false; // FLangCharset came from the file's translation list
    QString FFileName;
};
