// The registry API over its .reg hive files: values survive the file exactly, Win32 result
// conventions, files exported by Windows, concurrent writers, and files or folders that
// must not be written.
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryHive.h"
#include "platform/util/SystemCalls.h"
#include "platform/win32/VolumeApi.h"

#include "TestEnvironment.h"
#include "platform/util/ProgramFolders.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An import as a Win32 code: ERROR_SUCCESS, or the failure's code with its text in error.
LONG Import(const std::string& file, std::string& error) {
    // The import result is true on success; otherwise its error carries a Win32 code and a text,
    // split here so tests can check each.
    const auto imported = RegImportFile(file);
    error = imported ? std::string() : imported.error().text;
    return imported ? static_cast<LONG>(ERROR_SUCCESS) : imported.error().code;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Binary mode writes "\r\n" and zero bytes unchanged; the temporary stream closes at the end
    // of the statement, before anything reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat looks at a symbolic link itself, so a link counts as existing even when its target
    // does not.
    return ::lstat(path.c_str(), &st) == 0;
}

// Builds a string from byte values so zeros and high bytes can be given as numbers.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

// UTF-16LE with BOM and CRLF line ends, as the Windows registry editor exports.
std::string WindowsExport(const std::string& ascii) {
    // Starts with the UTF-16LE byte order mark; each '\n' gets a '\r' before it and every byte is
    // followed by a zero, which is right only for ASCII input.
    std::string out = "\xff\xfe";
    for (char c : ascii) {
        if (c == '\n')
            out += std::string("\r\0", 2);
        out += c;
        out += '\0';
    }
    return out;
}

// Creates or opens the key with full access, stores exactly the given bytes with no zero added,
// and returns the first failing code; an opened key is always closed.
LONG Put(HKEY root, const char* keyPath, const std::string& name, DWORD type,
         const std::string& data) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(root, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return rc;
}

// rc is the first failing step's code; type and data mean something only when it is ERROR_SUCCESS.
struct Stored {
    LONG rc = ERROR_SUCCESS;
    DWORD type = 0;
    std::string data;
};

Stored Get(HKEY root, const char* keyPath, const std::string& name) {
    Stored s;
    HKEY key = nullptr;
    s.rc = RegOpenKeyExA(root, keyPath, 0, KEY_READ, &key);
    if (s.rc != ERROR_SUCCESS)
        return s;
    DWORD size = 0;
    // The first call, with a null buffer, only asks the size; the second reads into a buffer of
    // that size and leaves in size the bytes written.
    s.rc = RegQueryValueExA(key, name.c_str(), nullptr, &s.type, nullptr, &size);
    if (s.rc == ERROR_SUCCESS) {
        s.data.resize(size);
        s.rc = RegQueryValueExA(key, name.c_str(), nullptr, &s.type,
                                reinterpret_cast<BYTE*>(s.data.data()), &size);
    }
    RegCloseKey(key);
    return s;
}

std::vector<std::string> SubkeyNames(HKEY root, const char* keyPath) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    // Each call takes the buffer's capacity in size and gives back the name's length without its
    // zero; any result other than success, usually ERROR_NO_MORE_ITEMS, ends the list.
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, size);
    }
    RegCloseKey(key);
    return names;
}

std::vector<std::string> ValueNames(HKEY root, const char* keyPath) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    // Same protocol as SubkeyNames, over value names.
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD size = sizeof name;
        if (RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, size);
    }
    RegCloseKey(key);
    return names;
}

// Files in the config dir other than the hives and their lock files: temporary files
// left behind by a write.
std::vector<std::string> StrayFiles(const std::string& dir) {
    // The hives, their lock files and dosdevices are expected; anything else, such as a temporary
    // file a write failed to remove, is reported.
    static const std::set<std::string> expected = {"user.reg", "user.reg.lock", "system.reg",
                                                   "system.reg.lock", "dosdevices"};
    std::vector<std::string> stray;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && !expected.count(name))
                stray.push_back(name);
        }
        ::closedir(d);
    }
    return stray;
}

class Registry : public ::testing::Test {
protected:
    // Every test ends by checking that its config folder holds no stray file.
    void TearDown() override { EXPECT_EQ(StrayFiles(dir()), std::vector<std::string>{}); }
    const std::string& dir() const { return config_.Path(); }
    std::string userHive() const { return dir() + "/user.reg"; }
    std::string systemHive() const { return dir() + "/system.reg"; }

    ScopedConfigDir config_;
};

struct TypedValue {
    const char* name;
    DWORD type;
    std::string data;
};

const std::vector<TypedValue>& EveryKindOfValue() {
    // Each value's data holds every byte it must keep: trailing and inner zeros, bytes that are
    // not UTF-8, a REG_DWORD of only two bytes, an empty binary, and type codes with no name here
    // (0xb, 0x12345). This list's order is also the expected enumeration order.
    static const std::vector<TypedValue> values = {
        {"", REG_SZ, std::string("the default\0", 12)},
        {"plain", REG_SZ, std::string("Hello\0", 6)},
        {"Quotes \"and\" \\slashes\\", REG_SZ, std::string("C:\\Temp\\\"x\"\0", 12)},
        {"empty", REG_SZ, std::string("\0", 1)},
        {"utf8", REG_SZ, std::string("Gutmann\xe2\x80\x99s \xc3\xa9\0", 15)},
        {"not utf8", REG_SZ, std::string("a\xff\xfe\0", 4)},
        {"line breaks", REG_SZ, std::string("one\r\ntwo\0", 9)},
        {"inner zero", REG_SZ, std::string("a\0b\0", 4)},
        {"expand", REG_EXPAND_SZ, std::string("%HOME%\\bin\0", 11)},
        {"multi", REG_MULTI_SZ, std::string("first\0second\0\0", 14)},
        {"binary", REG_BINARY, Bytes({0, 1, 0x7f, 0x80, 0xff})},
        {"empty binary", REG_BINARY, ""},
        {"long binary", REG_BINARY, std::string(1000, '\xa5')},
        {"dword", REG_DWORD, Bytes({0x2a, 0, 0, 0x80})},
        {"short dword", REG_DWORD, Bytes({1, 2})},
        {"none", REG_NONE, Bytes({9, 8})},
        {"qword", 0xb, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {"odd type", 0x12345, Bytes({0xde, 0xad})},
    };
    return values;
}

TEST_F(Registry, EveryValueTypeSurvivesTheFileExactly) {
    const char* key = "Software\\Quorvane\\Round Trip";
    for (const TypedValue& v : EveryKindOfValue())
        ASSERT_EQ(Put(HKEY_CURRENT_USER, key, v.name, v.type, v.data), ERROR_SUCCESS) << v.name;
    ASSERT_EQ(Put(HKEY_LOCAL_MACHINE, "Software\\M", "x", REG_DWORD, Bytes({1, 0, 0, 0})),
              ERROR_SUCCESS);
    // rfind at position 0 is a starts-with test: the hive begins with the version 5.00 header.
    ASSERT_EQ(FileContents(userHive()).rfind("Windows Registry Editor Version 5.00\n\n", 0), 0u);

    // A second config dir holding only copies of the files: everything comes from them.
    ScopedConfigDir fresh;
    // Copies are byte for byte and no Put follows, so every value checked below is parsed from
    // these files.
    WriteFile(fresh.Path() + "/user.reg", FileContents(userHive()));
    WriteFile(fresh.Path() + "/system.reg", FileContents(systemHive()));
    std::vector<std::string> expectedNames;
    for (const TypedValue& v : EveryKindOfValue()) {
        SCOPED_TRACE(v.name);
        Stored s = Get(HKEY_CURRENT_USER, key, v.name);
        ASSERT_EQ(s.rc, ERROR_SUCCESS);
        EXPECT_EQ(s.type, v.type);
        EXPECT_EQ(s.data, v.data);
        expectedNames.push_back(v.name);
    }
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, key), expectedNames);
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "Software\\M", "x").data, Bytes({1, 0, 0, 0}));
    // The machine value lives only in system.reg; the same path under the user root must not find
    // it.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\M", "x").rc, ERROR_FILE_NOT_FOUND);
    // An empty hive error means the copied user.reg parsed with no bad line.
    EXPECT_EQ(RegHiveError(HKEY_CURRENT_USER), "");
}

TEST_F(Registry, TextIsReturnedWithItsTerminatingZero) {
    // Text stored without its zero reads back with one: "abc" is 3 bytes in and 4 out, and empty
    // expandable text becomes a single zero.
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "K", "s", REG_SZ, "abc"), ERROR_SUCCESS);
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "K", "e", REG_EXPAND_SZ, ""), ERROR_SUCCESS);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "K", "s").data, std::string("abc\0", 4));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "K", "e").data, std::string("\0", 1));
}

TEST_F(Registry, NamesIgnoreCaseKeepTheirCaseAndEnumerateInOrder) {
    for (const char* name : {"beta", "Alpha", "gamma", "B", "_under", "alpha2"})
        ASSERT_EQ(Put(HKEY_CURRENT_USER, (std::string("Root\\") + name).c_str(), "v", REG_SZ, "x"),
                  ERROR_SUCCESS);
    // Case-insensitive order compares upper case, so '_' (0x5F) sorts after letters.
    EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER, "Root"),
              (std::vector<std::string>{"Alpha", "alpha2", "B", "beta", "gamma", "_under"}));

    // Another spelling finds the same key and value; the stored case stays.
    DWORD disposition = 0;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "ROOT\\ALPHA", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    // The disposition says the key was opened, not made: lookup ignores case.
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);
    EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER, "root"), SubkeyNames(HKEY_CURRENT_USER, "Root"));
    // Key path and value name both match without regard to case, and the zero is still added on
    // read.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "root\\alpha", "V").data, std::string("x\0", 2));

    // Values: creation order; overwriting keeps the place, re-creating goes last.
    for (const char* name : {"z", "A", "m"})
        Put(HKEY_CURRENT_USER, "Order", name, REG_SZ, "1");
    // "a" matches the existing "A": its data is replaced in place, and the listed name stays "A".
    Put(HKEY_CURRENT_USER, "Order", "a", REG_SZ, "2");
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Order"), (std::vector<std::string>{"z", "A", "m"}));
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Order", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // Deleting "Z" removes the value stored as "z"; the second attempt finds nothing.
    EXPECT_EQ(RegDeleteValueA(key, "Z"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "Z"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    // The value comes back under the new spelling "Z" and goes to the end of the order.
    Put(HKEY_CURRENT_USER, "Order", "Z", REG_SZ, "3");
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Order"), (std::vector<std::string>{"A", "m", "Z"}));
}

TEST_F(Registry, ResultCodesFollowWin32) {
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "K\\Sub", "text", REG_SZ, std::string("hello\0", 6)),
              ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    HKEY sub = nullptr;
    ASSERT_EQ(RegOpenKeyExA(key, "Sub", 0, KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);

    // Sizes: a null buffer asks, a small one is refused untouched, an exact one is filled.
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExA(sub, "text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    // 6 is "hello" and its zero.
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(type, REG_SZ);
    BYTE buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    size = 5;
    EXPECT_EQ(RegQueryValueExA(sub, "text", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    // A refused read reports in size the room it needs and leaves every buffer byte as it was.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "########");
    size = 6;
    EXPECT_EQ(RegQueryValueExA(sub, "text", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    // An exact buffer gets 6 bytes; the seventh '#' shows nothing was written past them.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), std::string("hello\0#", 7));

    // Enumeration names: too small a buffer, then the end.
    char name[8];
    DWORD nameSize = 3;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // Name sizes differ from data sizes: a refusal reports the room needed with the zero (4 for
    // "Sub"), while success reports the length without it (3).
    EXPECT_EQ(nameSize, 4u);
    nameSize = 4;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(nameSize, 3u);
    EXPECT_STREQ(name, "Sub");
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    size = 2;
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumValueA(sub, 0, name, &nameSize, nullptr, &type, buffer, &size),
              ERROR_MORE_DATA);
    // A 2-byte data buffer is refused the same way, and the 6 bytes needed are reported.
    EXPECT_EQ(size, 6u);

    DWORD subKeys = 0, values = 0, maxName = 0, maxData = 0;
    EXPECT_EQ(RegQueryInfoKeyA(sub, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                               &maxName, &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 1u);
    // maxName is the longest value name, "text", counted without a zero; maxData the largest data,
    // 6 bytes.
    EXPECT_EQ(maxName, 4u);
    EXPECT_EQ(maxData, 6u);

    EXPECT_EQ(RegQueryValueExA(sub, "missing", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    HKEY none = nullptr;
    EXPECT_EQ(RegOpenKeyExA(key, "Missing", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
    // A failed open leaves the output handle null.
    EXPECT_EQ(none, nullptr);

    // A key with subkeys cannot be deleted; once it has none, it can.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "K"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(key, "Sub"), ERROR_SUCCESS);
    // sub was still open when its key was deleted; the handle can still be closed, but any use now
    // reports the deletion.
    EXPECT_EQ(RegQueryValueExA(sub, "text", nullptr, &type, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteKeyA(key, "Sub"), ERROR_FILE_NOT_FOUND);

    // A read-only handle cannot write.
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    // A KEY_READ handle refuses writes, even of no data.
    EXPECT_EQ(RegSetValueExA(readOnly, "v", 0, REG_SZ, nullptr, 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(readOnly), ERROR_SUCCESS);

    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // Closing a handle twice, using a closed handle, or passing null all give
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(key, "text", nullptr, &type, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(nullptr, "text", nullptr, &type, nullptr, &size),
              ERROR_INVALID_HANDLE);
}

TEST_F(Registry, ImportsAFileExportedByWindows) {
    // Keys and values that exist before the import show what the file's deletions remove and what
    // they keep.
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "Software\\Old\\Deep", "x", REG_SZ, "1"), ERROR_SUCCESS);
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "Stale", REG_SZ, "1"), ERROR_SUCCESS);
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "Kept", REG_SZ, "1"), ERROR_SUCCESS);
    std::string file = dir() + "/export.reg";
    WriteFile(file, WindowsExport("Windows Registry Editor Version 5.00\n"
                                  "\n"
                                  "[-HKEY_CURRENT_USER\\Software\\Old]\n"
                                  "\n"
                                  "[HKEY_CURRENT_USER\\Software\\App]\n"
                                  "\"Stale\"=-\n"
                                  "@=\"Default \\\"text\\\"\"\n"
                                  "\"Count\"=dword:0000002a\n"
                                  "\"Path\"=hex(2):25,00,55,00,53,00,45,00,52,00,50,00,52,00,"
                                  "4f,00,46,00,49,00,4c,00,\\\n"
                                  "  45,00,25,00,00,00\n"
                                  "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
                                  "\"Blob\"=hex:de,ad,\\\n"
                                  "  be,ef\n"
                                  "\n"
                                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n"
                                  "\"Machine\"=\"yes\"\n"));
    std::string error;
    // The file is UTF-16LE with CRLF ends; [-...Old] deletes Old with its subkey Deep, "Stale"=-
    // deletes one value, and the hex(2) data runs over a continuation line.
    ASSERT_EQ(Import(file, error), ERROR_SUCCESS) << error;
    ::unlink(file.c_str());

    EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER, "Software"), std::vector<std::string>{"App"});
    // Kept, present before the import, holds its place; the new values follow in file order, and
    // Stale is gone.
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Software\\App"),
              (std::vector<std::string>{"Kept", "", "Count", "Path", "List", "Blob"}));
    const char* app = "Software\\App";
    EXPECT_EQ(Get(HKEY_CURRENT_USER, app, "").data, std::string("Default \"text\"\0", 15));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, app, "count").data, Bytes({42, 0, 0, 0}));
    Stored path = Get(HKEY_CURRENT_USER, app, "Path");
    EXPECT_EQ(path.type, REG_EXPAND_SZ);
    // The 28 UTF-16 bytes on two lines come back as 14 bytes of 8-bit text, zero included.
    EXPECT_EQ(path.data, std::string("%USERPROFILE%\0", 14));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, app, "List").data, std::string("a\0b\0\0", 5));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, app, "Blob").data, Bytes({0xde, 0xad, 0xbe, 0xef}));
    // The machine key is found through another spelling, "vendor".
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "Software\\vendor", "Machine").data, std::string("yes\0", 4));
    // The hives themselves hold no deletions and are UTF-8.
    std::string hive = FileContents(userHive());
    // The hive holds only results, no deletion lines, and writes hex(2) data in its UTF-16 hex
    // form.
    EXPECT_EQ(hive.find("=-"), std::string::npos);
    EXPECT_EQ(hive.find("[-"), std::string::npos);
    EXPECT_NE(hive.find("\"Path\"=hex(2):25,00,55,00"), std::string::npos);
}

TEST_F(Registry, MalformedImportChangesNothing) {
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "v", REG_SZ, "1"), ERROR_SUCCESS);
    std::string before = FileContents(userHive());
    std::string file = dir() + "/bad.reg";
    WriteFile(file, "Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_CURRENT_USER\\Software\\App]\r\n"
                    "\"v\"=\"2\"\r\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\X]\r\n"
                    "\"w\"=dword:1\r\n"
                    "\"broken\"=hex:0g\r\n");
    std::string error;
    EXPECT_EQ(Import(file, error), ERROR_INVALID_DATA);
    EXPECT_EQ(error, file + ":7: bad byte in hex data (expected two hex digits)");
    EXPECT_EQ(FileContents(userHive()), before);
    // system.reg is not even created, though a machine key came before the error.
    EXPECT_FALSE(Exists(systemHive()));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\App", "v").data, std::string("1\0", 2));

    // A file that cannot be opened gives ERROR_FILE_NOT_FOUND, with its name in the text.
    EXPECT_EQ(Import(dir() + "/missing.reg", error), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(error.find("missing.reg"), std::string::npos);
    ::unlink(file.c_str());
}

// A file beyond the size limit is refused from its size alone, before a byte is read: a
// sparse file of a tebibyte is refused as quickly as one of the limit and a byte.
TEST_F(Registry, FilesBeyondTheSizeLimitAreRefusedBeforeTheyAreRead) {
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "v", REG_SZ, "1"), ERROR_SUCCESS);
    const std::string before = FileContents(userHive());
    const std::string file = dir() + "/big.reg";
    // truncate grows the small file with a hole, so even 2^40 bytes take almost no disk space.
    for (const off_t size : {static_cast<off_t>(RegFileFormat::MaxFileBytes) + 1, off_t{1} << 40}) {
        WriteFile(file, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n");
        ASSERT_EQ(::truncate(file.c_str(), size), 0);
        std::string error;
        EXPECT_EQ(Import(file, error), ERROR_INVALID_DATA);
        EXPECT_EQ(error, file + ": too large for a registry file (more than 4 MiB)");
        EXPECT_EQ(FileContents(userHive()), before);
    }
    ::unlink(file.c_str());

    // A hive beyond the limit is damaged: nothing of it is read, and it is never replaced.
    ASSERT_EQ(::truncate(userHive().c_str(), off_t{1} << 40), 0);
    EXPECT_EQ(RegHiveError(HKEY_CURRENT_USER),
              userHive() + ": too large for a registry file (more than 4 MiB)");
    // Nothing of the oversized hive is read, so even the value written at the start is not found,
    // and writes fail with ERROR_BADDB instead of replacing the file.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\App", "v").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "w", REG_SZ, "2"), ERROR_BADDB);
    struct stat st {};
    ASSERT_EQ(::stat(userHive().c_str(), &st), 0);
    // The hive keeps its 2^40-byte size, so no write replaced it.
    EXPECT_EQ(st.st_size, off_t{1} << 40);
    ASSERT_EQ(::unlink(userHive().c_str()), 0);
}

// Names are found through an index while the order stays: subkeys by name whatever order
// the file gives them in, values in creation order through replacements and deletions.
TEST_F(Registry, ManyNamesInOneKeyKeepTheirOrder) {
    constexpr int Count = 3000;
    std::string file = "Windows Registry Editor Version 5.00\n\n";
    // Subkeys are written in descending order, k02999 first, so an ascending listing shows the
    // order comes from the names and not from the file.
    for (int k = Count - 1; k >= 0; --k) {
        char name[16];
        std::snprintf(name, sizeof name, "k%05d", k);
        file += "[HKEY_CURRENT_USER\\Many\\" + std::string(name) + "]\n";
    }
    file += "[HKEY_CURRENT_USER\\Many]\n";
    for (int k = 0; k < Count; ++k)
        file += "\"v" + std::to_string(k) + "\"=dword:" + std::to_string(k % 10) + "\n";
    // Even-numbered values are deleted through the "V" spelling, which matches "v" without regard
    // to case.
    for (int k = 0; k < Count; k += 2)
        file += "\"V" + std::to_string(k) + "\"=-\n"; // another case names the same value
    // "V1" replaces v1 in place, while "v0", deleted above, is made anew and goes last.
    file += "\"V1\"=\"replaced\"\n\"v0\"=\"again\"\n";
    const std::string import = dir() + "/many.reg";
    WriteFile(import, file);
    std::string error;
    ASSERT_EQ(Import(import, error), ERROR_SUCCESS) << error;
    ::unlink(import.c_str());

    std::vector<std::string> keys, values;
    for (int k = 0; k < Count; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "k%05d", k);
        keys.push_back(name);
        if (k % 2 == 1)
            values.push_back("v" + std::to_string(k));
    }
    // Expected: the 1500 odd names in creation order, then v0.
    values.push_back("v0");
    EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER, "Many"), keys);
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, "Many"), values);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Many", "v1").data, std::string("replaced\0", 9));
    // k % 10 is one digit, the same in hex, so dword:3 stores 3 as four little-endian bytes.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Many", "v3").data, Bytes({3, 0, 0, 0}));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Many", "v2").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegHiveError(HKEY_CURRENT_USER), "");
}

// A damaged user hive and the line its error must name.
struct BadHive {
    const char* label;
    std::string bytes;
    int line;
    std::string goodKey; // a value "good" readable under it; "" when nothing is readable
};

TEST_F(Registry, MalformedHiveIsReadAsFarAsSoundAndNeverOverwritten) {
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    const BadHive cases[] = {
        {"bad line in the middle",
         header + "[HKEY_CURRENT_USER\\A]\n\"good\"=\"1\"\n\"bad\"=dword:xyz\n"
                  "[HKEY_CURRENT_USER\\B]\n\"good\"=\"2\"\n",
         5, "B"},
        {"deletion inside the hive",
         header + "[HKEY_CURRENT_USER\\A]\n\"good\"=\"1\"\n\"gone\"=-\n", 5, "A"},
        {"key of the other root",
         header + "[HKEY_LOCAL_MACHINE\\A]\n[HKEY_CURRENT_USER\\A]\n"
                  "\"good\"=\"1\"\n",
         3, "A"},
        {"binary garbage", Bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0}), 1, ""},
        {"other header", "[HKEY_CURRENT_USER\\A]\n\"good\"=\"1\"\n", 1, ""},
    };
    for (const BadHive& c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(userHive(), c.bytes);
        // rfind at 0 checks that the error starts with the hive path and the line number.
        EXPECT_EQ(RegHiveError(HKEY_CURRENT_USER)
                      .rfind(userHive() + ":" + std::to_string(c.line) + ": ", 0),
                  0u)
            << RegHiveError(HKEY_CURRENT_USER);
        if (!c.goodKey.empty()) {
            EXPECT_EQ(Get(HKEY_CURRENT_USER, c.goodKey.c_str(), "good").rc, ERROR_SUCCESS);
        }

        // While the hive is damaged each write is refused with ERROR_BADDB, to an existing key, a
        // new key or by import, and the damaged bytes stay as they are.
        EXPECT_EQ(Put(HKEY_CURRENT_USER, "A", "new", REG_SZ, "x"), ERROR_BADDB);
        EXPECT_EQ(Put(HKEY_CURRENT_USER, "New\\Key", "new", REG_SZ, "x"), ERROR_BADDB);
        std::string error, import = dir() + "/in.reg";
        WriteFile(import, header + "[HKEY_CURRENT_USER\\A]\n\"new\"=\"1\"\n");
        EXPECT_EQ(Import(import, error), ERROR_BADDB);
        EXPECT_NE(error.find("user.reg:" + std::to_string(c.line)), std::string::npos) << error;
        ::unlink(import.c_str());
        EXPECT_EQ(FileContents(userHive()), c.bytes);
        EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "new").rc, ERROR_FILE_NOT_FOUND);
    }
    // Once a person repairs the file, writes work again.
    WriteFile(userHive(), header);
    // A file holding only the header is sound again, so the write succeeds and the error clears.
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "A", "new", REG_SZ, "x"), ERROR_SUCCESS);
    EXPECT_EQ(RegHiveError(HKEY_CURRENT_USER), "");
}

// Makes a folder unwritable for the scope, also for root: chmod for others, the
// immutable attribute or else a read-only bind mount for root.
class ReadOnlyFolder {
public:
    // Without root, removing the owner's write bit is enough; root ignores mode bits, so it needs
    // a file attribute or a mount instead.
    explicit ReadOnlyFolder(const std::string& dir) : dir_(dir) {
        if (::geteuid() != 0) {
            ok_ = ::chmod(dir.c_str(), 0500) == 0;
            how_ = Chmod;
            return;
        }
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        // The immutable flag is added to the existing flags; where these ioctls fail, the bind
        // mount is tried instead.
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) {
                ok_ = true;
                how_ = Immutable;
            }
        }
        if (fd >= 0)
            ::close(fd);
        // The folder is bind-mounted onto itself and then remounted read-only; how_ is set before
        // the remount so the destructor detaches the bind even if the remount fails.
        if (!ok_ && ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            how_ = BindMount;
            ok_ = ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                          nullptr) == 0;
        }
    }
    ~ReadOnlyFolder() {
        // Each way is undone as it was made: mode 0700 back, the immutable bit cleared, the mount
        // detached; None leaves nothing to undo.
        if (how_ == Chmod) {
            ::chmod(dir_.c_str(), 0700);
        } else if (how_ == Immutable) {
            int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0)
                ::close(fd);
        } else if (how_ == BindMount) {
            ::umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    bool ok() const { return ok_; }

private:
    enum How { None, Chmod, Immutable, BindMount };
    std::string dir_;
    How how_ = None;
    // ok_ false means every way failed and the folder is still writable.
    bool ok_ = false;
};

TEST_F(Registry, UnwritableFolderRefusesChangesAndKeepsEverything) {
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "v", REG_SZ, "1"), ERROR_SUCCESS);
    std::string before = FileContents(userHive());
    {
        ReadOnlyFolder readOnly(dir());
        // Without a folder that refuses writes the checks below would prove nothing.
        if (!readOnly.ok())
            VOIDMARK_SKIP_OR_FAIL("cannot make a folder read-only here");

        // Changed values, new values, new keys and the machine hive are all refused with
        // ERROR_ACCESS_DENIED.
        EXPECT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "v", REG_SZ, "2"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "w", REG_SZ, "2"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Put(HKEY_CURRENT_USER, "Software\\New", "w", REG_SZ, "2"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Put(HKEY_LOCAL_MACHINE, "Software", "w", REG_SZ, "2"), ERROR_ACCESS_DENIED);
        EXPECT_NE(RegHiveError(HKEY_CURRENT_USER).find(userHive()), std::string::npos);
        // The import file goes to /tmp because the config folder takes no new files now.
        std::string error, import = "/tmp/voidmark-registry-import.reg";
        WriteFile(import, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\App]\n\"v\"=\"3\"\n");
        EXPECT_EQ(Import(import, error), ERROR_ACCESS_DENIED);
        EXPECT_NE(error.find(userHive()), std::string::npos) << error;
        ::unlink(import.c_str());

        // Reading, opening existing keys and storing what is already there still work.
        EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\App", "v").data, std::string("1\0", 2));
        EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\App", "w").rc, ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER, "Software"), std::vector<std::string>{"App"});
        // Storing the same data again, under other spellings of key and value, succeeds because
        // nothing changes; the file stays byte for byte as before.
        EXPECT_EQ(Put(HKEY_CURRENT_USER, "software\\app", "V", REG_SZ, "1"), ERROR_SUCCESS);
        EXPECT_EQ(FileContents(userHive()), before);
    }
    // With the folder writable again the same write succeeds.
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "w", REG_SZ, "2"), ERROR_SUCCESS);
}

TEST_F(Registry, FullDiskLeavesFileAndMemoryAsTheyWere) {
    if (::geteuid() != 0)
        VOIDMARK_SKIP_OR_FAIL("mounting a small tmpfs needs root");
    // small lies inside the config folder, so it is unmounted and removed at the end; TearDown
    // would otherwise report it as a stray file.
    std::string small = dir() + "/small";
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    // A 64 KiB tmpfs is a disk that fills up quickly.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
        ::rmdir(small.c_str());
        VOIDMARK_SKIP_OR_FAIL("cannot mount tmpfs");
    }
    // The current folder is kept so the variable can point back at it afterwards.
    std::string saved = dir();
    ::setenv("QUORVANE_CONFIG_DIR", small.c_str(), 1);
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "K", "small", REG_BINARY, "abc"), ERROR_SUCCESS);
    std::string before = FileContents(small + "/user.reg");
    // 100000 bytes of binary need about 300000 characters of hex text, far beyond 64 KiB.
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "K", "big", REG_BINARY, std::string(100000, 'x')),
              ERROR_DISK_FULL);
    // The failed write is undone in memory too: the value is not found, and the file and folder
    // are as before.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "K", "big").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FileContents(small + "/user.reg"), before);
    EXPECT_EQ(StrayFiles(small), std::vector<std::string>{});
    // The hive error carries the system's text for ENOSPC.
    EXPECT_NE(RegHiveError(HKEY_CURRENT_USER).find("No space left"), std::string::npos);
    ::setenv("QUORVANE_CONFIG_DIR", saved.c_str(), 1);
    ::umount2(small.c_str(), MNT_DETACH);
    ::rmdir(small.c_str());
}

TEST_F(Registry, TemporaryFileOfACrashedWriterIsRemovedByTheNextWrite) {
    // A leftover named like a write's temporary file, hive path plus .tmp. and a suffix, holding a
    // cut-off hive.
    WriteFile(userHive() + ".tmp.Ab12Cd", "Windows Registry Editor Version 5.00\n\n[HKEY_");
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "K", "v", REG_SZ, "1"), ERROR_SUCCESS);
    // The next successful write deletes it; TearDown would otherwise list it.
    EXPECT_FALSE(Exists(userHive() + ".tmp.Ab12Cd"));
}

TEST_F(Registry, ConcurrentWritersKeepEachOthersChanges) {
    constexpr int PerWriter = 200;
    const char* key = "Software\\Race";
    std::vector<pid_t> children;
    // Two forked processes write 200 values each into one key of the same hive at once; all 400
    // must survive, so no write may leave a file that lacks the other process's values.
    for (char writer : {'a', 'b'}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child reports only through its exit status; _exit ends it without running atexit
            // handlers or flushing stdio buffers copied from the parent.
            int failures = 0;
            for (int i = 0; i < PerWriter; ++i) {
                std::string name = std::string(1, writer) + std::to_string(i);
                // Each value's data is the four bytes of i in this machine's byte order, and the
                // check compares them the same way.
                failures += Put(HKEY_CURRENT_USER, key, name, REG_DWORD,
                                std::string(reinterpret_cast<char*>(&i), 4)) != ERROR_SUCCESS;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 400 names: neither writer lost any of the other's.
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, key).size(), 2u * PerWriter);
    for (char writer : {'a', 'b'})
        for (int i = 0; i < PerWriter; ++i)
            EXPECT_EQ(Get(HKEY_CURRENT_USER, key, std::string(1, writer) + std::to_string(i)).data,
                      std::string(reinterpret_cast<char*>(&i), 4));
}

TEST_F(Registry, HivesFollowTheConfigDir) {
    // Both hive paths are fixed file names inside the test's config folder.
    EXPECT_EQ(RegHivePath(HKEY_CURRENT_USER), userHive());
    EXPECT_EQ(RegHivePath(HKEY_LOCAL_MACHINE), systemHive());
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "K", "v", REG_SZ, "1"), ERROR_SUCCESS);
    struct stat st;
    ASSERT_EQ(::stat(userHive().c_str(), &st), 0);
    // Hive and lock file are readable and writable by their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((userHive() + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        // While other lives the hives come from its empty folder; once it is gone the first folder
        // is used again.
        ScopedConfigDir other;
        EXPECT_EQ(Get(HKEY_CURRENT_USER, "K", "v").rc, ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "K", "v").rc, ERROR_SUCCESS);
}

// Sets (or, with null, removes) an environment variable for the scope.
class ScopedEnv {
public:
    // Keeps the old value, if any, so the destructor can put it back, or remove the variable when
    // there was none.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            saved_ = old;
            hadSaved_ = true;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (hadSaved_)
            ::setenv(name_.c_str(), saved_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    // Not copyable, so no two objects restore the same variable.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, saved_;
    bool hadSaved_ = false;
};

TEST(ConfigDir, WithoutItsOwnFolderHivesFollowXdgConfigHomeThenHome) {
    ScopedTempDir home;
    // The program's own folder variable is removed so the XDG and HOME rules apply.
    ScopedEnv own("QUORVANE_CONFIG_DIR", nullptr);
    ScopedEnv homeVariable("HOME", home.Path().c_str());
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", (home.Path() + "/xdg").c_str());
        EXPECT_EQ(RegHivePath(HKEY_CURRENT_USER), home.Path() + "/xdg/quorvane/user.reg");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "relative"); // not absolute: ignored
        // With no usable XDG_CONFIG_HOME the folder is under .config in HOME.
        EXPECT_EQ(ConfigDir(), home.Path() + "/.config/quorvane");
        EXPECT_EQ(RegHivePath(HKEY_CURRENT_USER), home.Path() + "/.config/quorvane/user.reg");
    }
    // The machine's hive is shared by every user, wherever their own settings live.
    EXPECT_EQ(RegHivePath(HKEY_LOCAL_MACHINE), "/etc/quorvane/system.reg");
}

} // namespace

namespace {

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t k = 0; k < times; ++k)
        out += piece;
    return out;
}

// Levels of 255-character names below one key whose key lines, one per level in the hive,
// take about `bytes` of text (level d's line is d names long).
std::size_t LevelsForHiveText(std::size_t bytes) {
    std::size_t levels = 0;
    // Level d's line holds d names of 255 characters plus a backslash each, d * 256 bytes; levels
    // grows until the sum reaches bytes. For bytes = 600: 256 after one level, 768 after two, so
    // 2.
    for (std::size_t text = 0; text < bytes; text += ++levels * 256) {
    }
    return levels;
}

// An import of `keys` keys, each `levels` levels of 255-character names below Deep<tag>.
// Every level is a key line of its own in the hive, so the hive's text grows with the
// square of the levels while the file to import grows with the levels.
std::string DeepKeysFile(const std::string& tag, int keys, std::size_t levels) {
    std::string file = "Windows Registry Editor Version 5.00\n\n";
    const std::string level = "\\" + Repeat("n", 255);
    // Deep<tag> and the numeric last name are two of the levels, so levels must be at least 2, as
    // levels - 2 is unsigned.
    const std::string middle = Repeat(level, levels - 2);
    for (int k = 0; k < keys; ++k)
        file += "[HKEY_CURRENT_USER\\Deep" + tag + middle + "\\" + std::to_string(k) +
                "]\n\"v\"=\"1\"\n\n";
    return file;
}

TEST_F(Registry, NoHiveIsWrittenThatTheNextStartCouldNotRead) {
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "kept", REG_SZ, "1"), ERROR_SUCCESS);
    const std::string small = FileContents(userHive());

    // Deep keys: each import reads back alone; the second would make the hive too large.
    const std::size_t levels = LevelsForHiveText(RegFileFormat::MaxFileBytes * 6 / 10);
    // levels is chosen so one import gives the hive about 60 % of MaxFileBytes of text; after A,
    // adding B would reach about 120 %.
    const std::string import = dir() + "/deep.reg";
    std::string error;
    WriteFile(import, DeepKeysFile("A", 10, levels));
    ASSERT_EQ(Import(import, error), ERROR_SUCCESS) << error;
    const std::string withA = FileContents(userHive());
    WriteFile(import, DeepKeysFile("B", 10, levels));
    // B is refused as a whole: the file is not rewritten and B's keys are not kept in memory
    // either, as the subkey list shows.
    EXPECT_EQ(Import(import, error), ERROR_FILE_TOO_LARGE);
    EXPECT_NE(error.find("not written"), std::string::npos) << error;
    EXPECT_EQ(FileContents(userHive()), withA);
    EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER, ""), (std::vector<std::string>{"DeepA", "Software"}));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\App", "kept").rc, ERROR_SUCCESS);
    // A separate hive object reads the file as a new start would, and finds DeepA and Software
    // with no error.
    RegistryHive nextStart("HKEY_CURRENT_USER");
    nextStart.SetPath(userHive(), 0600);
    EXPECT_EQ(nextStart.Read().SubkeyCount(), 2u);
    EXPECT_EQ(nextStart.Error(), "") << "the hive on disk reads as sound";
    // A deletion import removes DeepA, and the hive returns byte for byte to what it was before.
    WriteFile(import, "Windows Registry Editor Version 5.00\n\n[-HKEY_CURRENT_USER\\DeepA]\n");
    ASSERT_EQ(Import(import, error), ERROR_SUCCESS) << error;
    ::unlink(import.c_str());
    EXPECT_EQ(FileContents(userHive()), small);

    // Values: one beyond the value limit is refused as a parameter; binary data is written
    // as three characters a byte, so the second of two values of 60 % of the file limit
    // each is refused as too large. Nothing of either reaches the file.
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "huge", REG_BINARY,
                  std::string(RegFileFormat::MaxValueBytes + 1, 'x')),
              ERROR_INVALID_PARAMETER);
    const std::string part(RegFileFormat::MaxFileBytes / 5, 'x');
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "big 1", REG_BINARY, part), ERROR_SUCCESS);
    const std::string withBig = FileContents(userHive());
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "Software\\App", "big 2", REG_BINARY, part),
              ERROR_FILE_TOO_LARGE);
    EXPECT_NE(RegHiveError(HKEY_CURRENT_USER).find("not written"), std::string::npos)
        << RegHiveError(HKEY_CURRENT_USER);
    EXPECT_EQ(FileContents(userHive()), withBig);
    // Neither refused value is in memory either.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\App", "big 2").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\App", "huge").rc, ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, NameLimitsCountCharactersNotBytes) {
    const std::string e = "\xc3\xa9";
    const std::string name255 = Repeat(e, 255), name256 = Repeat(e, 256);
    EXPECT_EQ(Put(HKEY_CURRENT_USER, name255.c_str(), "v", REG_SZ, "1"), ERROR_SUCCESS);
    // Two-byte characters count once: 255 of them, 510 bytes, make a valid key name, 256 do not.
    EXPECT_EQ(Put(HKEY_CURRENT_USER, name256.c_str(), "v", REG_SZ, "1"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "K", Repeat(e, 16383), REG_SZ, "1"), ERROR_SUCCESS);
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "K", Repeat(e, 16384), REG_SZ, "1"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, name255.c_str(), "v").rc, ERROR_SUCCESS);
    EXPECT_EQ(RegHiveError(HKEY_CURRENT_USER), "") << "what was accepted reads back";
}

TEST_F(Registry, AnEmptyHiveFileIsAnEmptyHive) {
    // An empty file has no header, yet it reads as an empty hive, unlike the header-less files in
    // the damaged-hive test.
    WriteFile(userHive(), "");
    EXPECT_EQ(RegHiveError(HKEY_CURRENT_USER), "");
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "K", "v").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "K", "v", REG_SZ, "1"), ERROR_SUCCESS);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "K", "v").rc, ERROR_SUCCESS);
}

// A hive kept elsewhere through a symbolic link (as dotfile managers do) is written
// through: the link stays, its target is replaced crash-safely beside itself. A link to
// nothing, or one another user controls, is refused with a message and nothing written.
TEST_F(Registry, ASymlinkedHiveIsWrittenThroughOrRefused) {
    ScopedTempDir elsewhere;
    const std::string target = elsewhere.Path() + "/settings.reg";
    WriteFile(target, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\K]\n"
                      "\"old\"=\"1\"\n");
    // user.reg becomes a link to a file in another folder.
    ASSERT_EQ(::symlink(target.c_str(), userHive().c_str()), 0);
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "K", "new", REG_SZ, "2"), ERROR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::lstat(userHive().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept";
    EXPECT_NE(FileContents(target).find("\"new\"=\"2\""), std::string::npos);
    EXPECT_NE(FileContents(target).find("\"old\"=\"1\""), std::string::npos);
    std::vector<std::string> beside = StrayFiles(elsewhere.Path());
    std::sort(beside.begin(), beside.end());
    // The lock file is made beside the target, not in the config folder.
    EXPECT_EQ(beside, (std::vector<std::string>{"settings.reg", "settings.reg.lock"}))
        << "no temporary file left beside the target";
    ::unlink((target + ".lock").c_str());

    ::unlink(target.c_str()); // now a link to nothing
    // With the target gone the link leads nowhere; the write is refused and no target file is
    // created.
    EXPECT_EQ(Put(HKEY_CURRENT_USER, "K", "v", REG_SZ, "3"), ERROR_ACCESS_DENIED);
    EXPECT_NE(RegHiveError(HKEY_CURRENT_USER).find("symbolic link"), std::string::npos)
        << RegHiveError(HKEY_CURRENT_USER);
    EXPECT_FALSE(Exists(target));

    if (::geteuid() == 0) {
        WriteFile(target, "");
        // As root, a target owned by uid 65534 belongs to another user: the write is refused and
        // the empty content stays.
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        EXPECT_EQ(Put(HKEY_CURRENT_USER, "K", "v", REG_SZ, "3"), ERROR_ACCESS_DENIED);
        EXPECT_NE(RegHiveError(HKEY_CURRENT_USER).find("another user"), std::string::npos);
        EXPECT_EQ(FileContents(target), "");
    }
    ::unlink(userHive().c_str());
}

// The hive's writes go through the system-call seam: a failed rename or write leaves the
// old hive as it was and no temporary file; an interrupted or short write is resumed.
struct HiveFaults : PosixSystemCalls {
    int failRename = 0; // errno for rename, 0: real
    int writeFault = 0; // errno for the first write, 0: real
    bool shortWrites = false;
    // Counts every Write call, so only the first one fails.
    int writes = 0;
    int RenameAt(int fromDir, const char* from, int toDir, const char* to,
                 unsigned flags) override {
        if (failRename) {
            errno = failRename;
            return -1;
        }
        return PosixSystemCalls::RenameAt(fromDir, from, toDir, to, flags);
    }
    ssize_t Write(int fd, const void* buf, size_t count) override {
        if (++writes == 1 && writeFault) {
            errno = writeFault;
            return -1;
        }
        // Short writes pass at most 7 bytes per call, so the hive is complete only if the caller
        // loops until every byte is out.
        return PosixSystemCalls::Write(fd, buf, shortWrites ? std::min<size_t>(count, 7) : count);
    }
};

TEST_F(Registry, InjectedWriteFaultsLeaveTheOldHive) {
    ASSERT_EQ(Put(HKEY_CURRENT_USER, "K", "v", REG_SZ, "1"), ERROR_SUCCESS);
    const std::string before = FileContents(userHive());
    struct Case {
        const char* label;
        int failRename, writeFault;
        bool shortWrites;
        LONG rc;
    };
    // The errno picks the code: EIO gives ERROR_IO_DEVICE and ENOSPC ERROR_DISK_FULL, while EINTR
    // on the first write is retried.
    const Case cases[] = {
        {"rename fails", EIO, 0, false, ERROR_IO_DEVICE},
        {"write fails", 0, EIO, false, ERROR_IO_DEVICE},
        {"disk full", 0, ENOSPC, false, ERROR_DISK_FULL},
        {"interrupted write is resumed", 0, EINTR, false, ERROR_SUCCESS},
        {"short writes are resumed", 0, 0, true, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        HiveFaults faults;
        faults.failRename = c.failRename;
        faults.writeFault = c.writeFault;
        faults.shortWrites = c.shortWrites;
        {
            ScopedSystemCalls scoped(faults);
            // Only this Put runs with the faults; the Get calls below use the real system calls.
            EXPECT_EQ(Put(HKEY_CURRENT_USER, "K", "v", REG_SZ, "2"), c.rc) << c.label;
        }
        EXPECT_EQ(StrayFiles(dir()), std::vector<std::string>{}) << c.label;
        // On failure neither file nor memory holds "2"; on success the value is set back to "1",
        // since before is shared by all cases.
        if (c.rc != ERROR_SUCCESS) {
            EXPECT_EQ(FileContents(userHive()), before) << c.label;
            EXPECT_EQ(Get(HKEY_CURRENT_USER, "K", "v").data, std::string("1\0", 2)) << c.label;
        } else {
            EXPECT_EQ(Get(HKEY_CURRENT_USER, "K", "v").data, std::string("2\0", 2)) << c.label;
            ASSERT_EQ(Put(HKEY_CURRENT_USER, "K", "v", REG_SZ, "1"), ERROR_SUCCESS);
        }
    }
}

} // namespace
