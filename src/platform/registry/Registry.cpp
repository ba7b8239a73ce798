/*
 * Emulates the Win32 registry API over two hive files, one for the user and one machine-wide, each
 * held by a RegistryHive. A handle is a heap RegistryKey that names a hive and a path of key
 * names. The two root handles are static; NewHandle registers every other handle in openKeys and
 * RegCloseKey frees it. Each call takes registryMutex, checks the handle and resolves its path in
 * the hive's current tree. Reads answer from that tree, while changes go through Modify, which
 * reruns the change inside a hive transaction and writes the file only when something changed.
 * RegImportFile applies a parsed registry file to both hives and commits only after both new files
 * are prepared.
 */
#include "platform/registry/Registry.h"

#include "platform/registry/RegistryHive.h"
#include "platform/util/ProgramFolders.h"
#include "platform/util/Utf8.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

// An open key: which hive and the path of key names below its root. Handles name keys by
// path, not by node, because the tree is rebuilt whenever another process changes the file.
struct RegistryKey {
    // Index accepted by HiveOf: CurrentUserHive or LocalMachineHive.
    int hive;
    // Key names as stored in the tree (taken from the found node rather than the caller's text),
    // starting below the hive root; empty for a root handle.
    std::vector<std::string> path;
    // Rights requested when the handle was opened; AccessKey tests each call against them.
    REGSAM access;
};

namespace {

constexpr int CurrentUserHive = 0;
constexpr int LocalMachineHive = 1;
constexpr std::size_t MaxKeyDepth = RegFileFormat::MaxKeyDepth;

// The root handles have empty paths and all rights. They are never in openKeys, and RegCloseKey
// ignores them.
RegistryKey currentUserKey{CurrentUserHive, {}, KEY_ALL_ACCESS};
RegistryKey localMachineKey{LocalMachineHive, {}, KEY_ALL_ACCESS};

// Every registry call runs under this lock; the hives and the handle table are shared.
std::mutex registryMutex;
// IsValid looks handles up here, so a closed or unknown pointer gets ERROR_INVALID_HANDLE instead
// of being dereferenced.
std::unordered_set<RegistryKey*> openKeys;

using Key = RegistryHive::Key;
using Value = RegistryHive::Value;

// The path is set again on every call, so a change in the config directory or the environment is
// picked up by the next registry call.
RegistryHive& HiveOf(int index) {
    static RegistryHive hives[2] = {RegistryHive("HKEY_CURRENT_USER"),
                                    RegistryHive("HKEY_LOCAL_MACHINE")};
    RegistryHive& hive = hives[index];
    const char* ownDir = std::getenv("QUORVANE_CONFIG_DIR");
    if (index == CurrentUserHive) {
        std::string dir = ConfigDir();
        // Without a config directory the user hive gets an empty path.
        hive.SetPath(dir.empty() ? "" : dir + "/user.reg", 0600);
    } else if (ownDir && *ownDir) {
        hive.SetPath(ConfigDir() + "/system.reg", 0600);
    } else {
        // Machine-wide settings are written by root and read by every user.
        hive.SetPath("/etc/quorvane/system.reg", 0644);
    }
    return hive;
}

bool IsValid(HKEY key) {
    return key == &currentUserKey || key == &localMachineKey || openKeys.count(key) != 0;
}

// Splits "a\b\c" into names. A trailing backslash is allowed, an empty name is not.
LONG SplitPath(LPCSTR subKey, std::vector<std::string>& names) {
    names.clear();
    // A null or empty subKey yields no names, which means the key the handle already names.
    if (!subKey || !*subKey)
        return ERROR_SUCCESS;
    std::string path = subKey;
    // Only one trailing backslash is removed, so "a\" splits into {"a"}, while "a\\" still ends in
    // an empty name and fails.
    if (path.back() == '\\')
        path.pop_back();
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('\\', start);
        // When no backslash remains, end is npos and substr takes the rest of the path. For
        // example "Software\App" gives "Software", then "App".
        std::string name = path.substr(start, end - start);
        // Empty names (as in "a\\b"), names longer than MaxKeyNameChars in UTF-16 units, and names
        // containing CR or LF are refused.
        if (name.empty() || Utf16Length(name) > RegFileFormat::MaxKeyNameChars ||
            name.find_first_of("\r\n") != std::string::npos)
            return ERROR_INVALID_PARAMETER;
        names.push_back(std::move(name));
        if (end == std::string::npos)
            return ERROR_SUCCESS;
        start = end + 1;
    }
}

LONG CheckValueName(const std::string& name) {
    if (Utf16Length(name) > RegFileFormat::MaxValueNameChars ||
        name.find_first_of("\r\n") != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

Key* Resolve(const Key& root, const std::vector<std::string>& path) {
    // The const_cast lets one walk serve both the read-only tree and the mutable root that Modify
    // hands its changes; an empty path returns root.
    Key* key = const_cast<Key*>(&root);
    for (const std::string& name : path) {
        key = key->FindSubkey(name);
        if (!key)
            return nullptr;
    }
    return key;
}

// The key a handle names in the hive as it is now; null when it was deleted.
const Key* ReadKey(HKEY handle) {
    return Resolve(HiveOf(handle->hive).Read(), handle->path);
}

// Text values always come back with their terminating zero, as callers of the registry
// expect, even when they were stored (or imported) without one.
std::string ValueData(const Value& value) {
    // Only the three text types are changed: a stored "abc" comes back as "abc\0" and an empty one
    // as "\0". Binary data is returned as stored.
    std::string data = value.data;
    if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ) &&
        (data.empty() || data.back() != '\0'))
        data += '\0';
    return data;
}

// Copies data to the caller under the Win32 rules: a null buffer asks for the size, a
// small one gets ERROR_MORE_DATA with the size needed and is left alone.
LONG CopyData(const std::string& data, BYTE* buffer, DWORD* size) {
    // For example, 4 bytes of data and *size 2 give ERROR_MORE_DATA with *size set to 4. Without
    // size nothing is reported and the call succeeds.
    if (buffer && !size)
        return ERROR_INVALID_PARAMETER;
    if (!size)
        return ERROR_SUCCESS;
    LONG rc = ERROR_SUCCESS;
    if (buffer && *size < data.size())
        rc = ERROR_MORE_DATA;
    else if (buffer)
        std::memcpy(buffer, data.data(), data.size());
    *size = static_cast<DWORD>(data.size());
    return rc;
}

// Names: *size in is the buffer size, out the length without the zero; when the buffer
// is too small, ERROR_MORE_DATA and *size is the buffer size needed (zero included).
LONG CopyName(const std::string& name, LPSTR buffer, DWORD* size) {
    // Unlike CopyData, the size needed counts the zero but the size on success does not. For
    // "Run", *size 3 gives ERROR_MORE_DATA with *size set to 4, while *size 4 copies "Run\0" and
    // sets *size to 3.
    if (!buffer || !size)
        return ERROR_INVALID_PARAMETER;
    if (*size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The checks every call on an open key starts with: a handle of ours, opened with the
// right, whose key still exists. On success key's tree node is in node.
LONG AccessKey(HKEY key, REGSAM right, const Key*& node) {
    // The handle is checked before it is dereferenced for its access rights or path.
    if (!IsValid(key))
        return ERROR_INVALID_HANDLE;
    if (!(key->access & right))
        return ERROR_ACCESS_DENIED;
    node = ReadKey(key);
    return node ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

HKEY NewHandle(int hive, std::vector<std::string> path, REGSAM access) {
    // The handle belongs to openKeys until RegCloseKey removes and deletes it.
    auto* key = new RegistryKey{hive, std::move(path), access};
    openKeys.insert(key);
    return key;
}

// Runs change on the freshly loaded tree under the hive's lock and writes the result.
// change returns ERROR_SUCCESS and sets changed when the file must be rewritten.
template <class Change> LONG Modify(int hive, Change&& change) {
    // A failure in Begin, or an error from change, returns before anything is written. When
    // nothing changed, Prepare and Commit are skipped, so the file is not rewritten.
    RegistryHive::Transaction transaction(HiveOf(hive));
    if (auto begun = transaction.Begin(); !begun)
        return begun.error().code;
    bool changed = false;
    if (LONG rc = change(transaction.Root(), changed); rc != ERROR_SUCCESS)
        return rc;
    if (!changed)
        return ERROR_SUCCESS;
    transaction.MarkChanged();
    if (auto prepared = transaction.Prepare(); !prepared)
        return prepared.error().code;
    if (auto committed = transaction.Commit(); !committed)
        return committed.error().code;
    return ERROR_SUCCESS;
}

} // namespace

const HKEY HKEY_CURRENT_USER = &currentUserKey;
const HKEY HKEY_LOCAL_MACHINE = &localMachineKey;

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM desired, HKEY* result) {
    std::lock_guard lock(registryMutex);
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (!IsValid(key))
        return ERROR_INVALID_HANDLE;
    std::vector<std::string> names;
    if (LONG rc = SplitPath(subKey, names); rc != ERROR_SUCCESS)
        return rc;
    const Key* base = ReadKey(key);
    if (!base)
        return ERROR_KEY_DELETED;
    // The new path extends the parent handle's path. Each name must exist in the current tree, or
    // the call returns ERROR_FILE_NOT_FOUND.
    std::vector<std::string> path = key->path;
    for (const std::string& name : names) {
        base = base->FindSubkey(name);
        if (!base)
            return ERROR_FILE_NOT_FOUND;
        path.push_back(base->name);
    }
    *result = NewHandle(key->hive, std::move(path), desired);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM desired, void*,
                     HKEY* result, DWORD* disposition) {
    std::lock_guard lock(registryMutex);
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (!IsValid(key))
        return ERROR_INVALID_HANDLE;
    std::vector<std::string> names;
    if (LONG rc = SplitPath(subKey, names); rc != ERROR_SUCCESS)
        return rc;
    // Depth counts the handle's own path, so a handle two levels deep can add at most MaxKeyDepth
    // minus 2 names.
    if (key->path.size() + names.size() > MaxKeyDepth)
        return ERROR_INVALID_PARAMETER;
    // An empty subKey only reopens the key itself, so the create right is required only when names
    // are given.
    if (!names.empty() && !(key->access & KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;

    // An existing key opens without taking the lock, so it opens in read-only places too.
    const Key* base = ReadKey(key);
    if (!base)
        return ERROR_KEY_DELETED;
    std::vector<std::string> path = key->path;
    for (const std::string& name : names) {
        // Once one name is missing, base stays null for the rest, and the key is handed to Modify
        // to be created.
        base = base ? base->FindSubkey(name) : nullptr;
        if (base)
            path.push_back(base->name);
    }
    bool created = false;
    if (!base) {
        // The partial walk is discarded. The path is rebuilt from the reloaded tree, which another
        // process may have changed in the meantime.
        path = key->path;
        LONG rc = Modify(key->hive, [&](Key& root, bool& changed) -> LONG {
            Key* k = Resolve(root, key->path);
            if (!k)
                return ERROR_KEY_DELETED;
            for (const std::string& name : names) {
                Key* sub = k->FindSubkey(name);
                if (!sub) {
                    // Only missing levels are added, so levels that already exist in the reloaded
                    // tree are reused.
                    sub = &k->AddSubkey(name);
                    changed = true;
                }
                path.push_back(sub->name);
                k = sub;
            }
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS)
            return rc;
        created = true;
    }
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(key->hive, std::move(path), desired);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    std::lock_guard lock(registryMutex);
    // Closing a root succeeds but frees nothing.
    if (key == &currentUserKey || key == &localMachineKey)
        return ERROR_SUCCESS;
    // A handle closed twice, or not made by NewHandle, is refused, so it is never deleted twice.
    if (openKeys.erase(key) == 0)
        return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD*, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
    std::lock_guard lock(registryMutex);
    const Key* k = nullptr;
    if (LONG rc = AccessKey(key, KEY_QUERY_VALUE, k); rc != ERROR_SUCCESS)
        return rc;
    if (data && !dataSize)
        return ERROR_INVALID_PARAMETER;
    // A null name selects the value named "", the key's default value.
    const Value* value = k->FindValue(valueName ? valueName : "");
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    if (type)
        *type = value->type;
    return CopyData(ValueData(*value), data, dataSize);
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data,
                    DWORD dataSize) {
    std::lock_guard lock(registryMutex);
    const Key* current = nullptr;
    if (LONG rc = AccessKey(key, KEY_SET_VALUE, current); rc != ERROR_SUCCESS)
        return rc;
    // dataSize is checked against the limit before the data is copied.
    if ((!data && dataSize != 0) || dataSize > RegFileFormat::MaxValueBytes)
        return ERROR_INVALID_PARAMETER; // before copying what may be huge
    std::string name = valueName ? valueName : "";
    if (LONG rc = CheckValueName(name); rc != ERROR_SUCCESS)
        return rc;
    Value value{name, type,
                dataSize ? std::string(reinterpret_cast<const char*>(data), dataSize) : ""};
    // Text types get their zero here, so the comparison and the stored form match what reads
    // return.
    value.data = ValueData(value);
    if (value.data.size() > RegFileFormat::MaxValueBytes)
        return ERROR_INVALID_PARAMETER; // text one byte short of the limit, plus its zero

    // Storing what is already there needs no write (and so works in read-only places).
    const Value* old = current->FindValue(name);
    if (old && old->type == value.type && old->data == value.data)
        return ERROR_SUCCESS;
    return Modify(key->hive, [&](Key& root, bool& changed) -> LONG {
        // The key is resolved again in the reloaded tree, where another process may have deleted
        // it.
        Key* k = Resolve(root, key->path);
        if (!k)
            return ERROR_KEY_DELETED;
        k->SetValue(value.name, value.type, value.data);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
    std::lock_guard lock(registryMutex);
    const Key* current = nullptr;
    if (LONG rc = AccessKey(key, KEY_SET_VALUE, current); rc != ERROR_SUCCESS)
        return rc;
    std::string name = valueName ? valueName : "";
    // A missing value is reported without opening a transaction. The lambda checks again, because
    // the reloaded tree can differ.
    if (!current->FindValue(name))
        return ERROR_FILE_NOT_FOUND;
    return Modify(key->hive, [&](Key& root, bool& changed) -> LONG {
        Key* k = Resolve(root, key->path);
        if (!k)
            return ERROR_KEY_DELETED;
        if (!k->RemoveValue(name))
            return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    std::lock_guard lock(registryMutex);
    if (!IsValid(key))
        return ERROR_INVALID_HANDLE;
    // A null subKey is refused, but "" targets the key the handle itself names.
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    std::vector<std::string> names;
    if (LONG rc = SplitPath(subKey, names); rc != ERROR_SUCCESS)
        return rc;
    std::vector<std::string> path = key->path;
    path.insert(path.end(), names.begin(), names.end());
    if (path.empty())
        return ERROR_ACCESS_DENIED; // a root cannot be deleted
    // Only leaf keys can be deleted: a target with subkeys gives ERROR_ACCESS_DENIED. The handle's
    // own key must also still exist.
    auto check = [&](const Key& root) -> LONG {
        if (!Resolve(root, key->path))
            return ERROR_KEY_DELETED;
        const Key* target = Resolve(root, path);
        if (!target)
            return ERROR_FILE_NOT_FOUND;
        if (target->SubkeyCount() != 0)
            return ERROR_ACCESS_DENIED;
        return ERROR_SUCCESS;
    };
    // The check runs first on the current tree so that failures return before a transaction is
    // begun, and again inside Modify on the reloaded tree.
    if (LONG rc = check(HiveOf(key->hive).Read()); rc != ERROR_SUCCESS)
        return rc;
    return Modify(key->hive, [&](Key& root, bool& changed) -> LONG {
        if (LONG rc = check(root); rc != ERROR_SUCCESS)
            return rc;
        // The parent resolves because check has just found the target beneath it.
        std::vector<std::string> parentPath(path.begin(), path.end() - 1);
        Resolve(root, parentPath)->RemoveSubkey(path.back());
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD*, LPSTR className,
                   DWORD* classSize, void*) {
    std::lock_guard lock(registryMutex);
    const Key* k = nullptr;
    if (LONG rc = AccessKey(key, KEY_ENUMERATE_SUB_KEYS, k); rc != ERROR_SUCCESS)
        return rc;
    // Past the last subkey the call returns ERROR_NO_MORE_ITEMS, which is what ends
    // EnumerateNames.
    if (index >= k->SubkeyCount())
        return ERROR_NO_MORE_ITEMS;
    if (LONG rc = CopyName(k->Subkeys()[index]->name, name, nameSize); rc != ERROR_SUCCESS)
        return rc;
    // Class names are not kept, so an empty one is reported.
    if (className && classSize && *classSize > 0)
        className[0] = '\0';
    if (classSize)
        *classSize = 0;
    return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, DWORD* valueNameSize, DWORD*,
                   DWORD* type, BYTE* data, DWORD* dataSize) {
    std::lock_guard lock(registryMutex);
    const Key* k = nullptr;
    if (LONG rc = AccessKey(key, KEY_QUERY_VALUE, k); rc != ERROR_SUCCESS)
        return rc;
    if (data && !dataSize)
        return ERROR_INVALID_PARAMETER;
    // Indices follow the order of Values(), the same order RegQueryInfoKeyA counts.
    if (index >= k->ValueCount())
        return ERROR_NO_MORE_ITEMS;
    const Value& value = *k->Values()[index];
    if (LONG rc = CopyName(value.name, valueName, valueNameSize); rc != ERROR_SUCCESS)
        return rc;
    if (type)
        *type = value.type;
    return CopyData(ValueData(value), data, dataSize);
}

LONG RegQueryInfoKeyA(HKEY key, LPSTR className, DWORD* classSize, DWORD*, DWORD* subKeys,
                      DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                      DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityDescriptor,
                      void*) {
    std::lock_guard lock(registryMutex);
    const Key* k = nullptr;
    if (LONG rc = AccessKey(key, KEY_QUERY_VALUE, k); rc != ERROR_SUCCESS)
        return rc;
    // The maxima are computed only when asked for. They are byte lengths of names without the
    // zero, and data sizes as ValueData returns them, including the zero added to text.
    std::size_t maxKey = 0, maxName = 0, maxData = 0;
    if (maxSubKeyLen)
        for (const Key* sub : k->Subkeys())
            maxKey = std::max(maxKey, sub->name.size());
    if (maxValueNameLen || maxValueLen)
        for (const Value* v : k->Values()) {
            maxName = std::max(maxName, v->name.size());
            maxData = std::max(maxData, ValueData(*v).size());
        }
    if (className && classSize && *classSize > 0)
        className[0] = '\0';
    if (classSize)
        *classSize = 0;
    if (subKeys)
        *subKeys = static_cast<DWORD>(k->SubkeyCount());
    if (maxSubKeyLen)
        *maxSubKeyLen = static_cast<DWORD>(maxKey);
    if (maxClassLen)
        *maxClassLen = 0;
    if (values)
        *values = static_cast<DWORD>(k->ValueCount());
    if (maxValueNameLen)
        *maxValueNameLen = static_cast<DWORD>(maxName);
    if (maxValueLen)
        *maxValueLen = static_cast<DWORD>(maxData);
    if (securityDescriptor)
        *securityDescriptor = 0;
    return ERROR_SUCCESS;
}

tl::expected<void, CodedError> RegImportFile(const std::string& path, const RegImportCheck& check) {
    std::lock_guard lock(registryMutex);
    const auto bytes = RegistryHive::ReadWholeFile(path);
    if (!bytes)
        return tl::unexpected(bytes.error());
    // On a parse failure, nothing is locked or written, and the error reads "path:line: message".
    RegFileParseResult parsed = RegFileFormat::Parse(*bytes);
    if (!parsed.ok()) {
        return tl::unexpected(
            CodedError{ERROR_INVALID_DATA,
                       path + ":" + std::to_string(parsed.errorLine) + ": " + parsed.error});
    }

    // Both hives are locked and their new files written before either is replaced, so a
    // failure anywhere before the final renames changes nothing.
    struct Part {
        int hive;
        const char* root;
        std::unique_ptr<RegistryHive::Transaction> transaction;
    };
    Part parts[2] = {{CurrentUserHive, "HKEY_CURRENT_USER", nullptr},
                     {LocalMachineHive, "HKEY_LOCAL_MACHINE", nullptr}};
    for (Part& part : parts) {
        bool used = false;
        for (const RegFileEntry& entry : parsed.entries)
            used = used || entry.root == part.root; // key entries: values carry no root
        if (!used)
            continue;
        RegistryHive& hive = HiveOf(part.hive);
        part.transaction = std::make_unique<RegistryHive::Transaction>(hive);
        auto written = part.transaction->Begin();
        if (written) {
            // Apply runs on the tree loaded by Begin, so only this hive's entries are applied to
            // it.
            RegistryHive::Apply(part.transaction->Root(), parsed.entries, part.root, true);
            if (check) {
                const HKEY root =
                    part.hive == CurrentUserHive ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
                // The check callback can refuse the result by returning a reason. Returning here
                // leaves every transaction uncommitted.
                if (std::string why = check(root, part.transaction->Root()); !why.empty()) {
                    return tl::unexpected(CodedError{ERROR_INVALID_DATA, path + ": " + why});
                }
            }
            part.transaction->MarkChanged();
            written = part.transaction->Prepare();
        }
        if (!written) {
            // An error without text is given the hive's path.
            if (written.error().text.empty())
                written.error().text = hive.Path() + ": cannot be written";
            return written;
        }
    }
    // The commits start only after every used hive has been prepared.
    for (Part& part : parts) {
        if (!part.transaction)
            continue;
        if (auto committed = part.transaction->Commit(); !committed)
            return committed;
    }
    return {};
}

std::string RegHiveError(HKEY key) {
    std::lock_guard lock(registryMutex);
    if (!IsValid(key))
        return "";
    RegistryHive& hive = HiveOf(key->hive);
    // Read is called first so that Error reports on the hive as it is now.
    hive.Read();
    return hive.Error();
}

std::string RegHivePath(HKEY key) {
    std::lock_guard lock(registryMutex);
    if (!IsValid(key))
        return "";
    // The path is the one HiveOf has just set for this hive.
    return HiveOf(key->hive).Path();
}
