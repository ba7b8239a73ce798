// One registry hive: the key tree of one root, kept in a .reg file. Reads reload the file
// when it changed; changes run as a Transaction that locks the file, reloads it, applies
// the change to the fresh tree and replaces the file atomically, so that processes
// sharing a hive never lose each other's changes and a crash never leaves half a file.
#pragma once

#include "platform/registry/RegFileFormat.h"
#include "platform/util/FileReplacement.h"
#include "platform/util/UniqueFd.h"
#include "platform/win32/CodedError.h"
#include "platform/win32/Win32Types.h"

#include <sys/types.h>
#include <tl/expected.hpp>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RegistryHive {
public:
    struct Value {
        std::string name; // stored case; "" is the default value
        DWORD type = 0;
        std::string data;
    };

    // Names compare case-insensitively (ASCII folding) and keep the case they were
    // created with. Subkeys enumerate sorted by folded name, values in creation order.
    // Every lookup, insertion and removal costs O(log n) in the key's size, so that a
    // file of n entries loads in O(n log n) whatever order and however many names one
    // key holds; the ordered lists are rebuilt (O(n)) on the first access after a change.
    struct Key {
        Key() = default;
        // Frees the tree below without recursing, however deep it is.
        ~Key();
        Key(const Key&) = delete;
        Key& operator=(const Key&) = delete;

        std::string name;

        // The subkeys in enumeration order. Valid until the next change to this key.
        const std::vector<Key*>& Subkeys() const;
        // The values in creation order. Valid until the next change to this key.
        const std::vector<const Value*>& Values() const;
        std::size_t SubkeyCount() const { return subkeys_.size(); }
        std::size_t ValueCount() const { return values_.size(); }

        Key* FindSubkey(const std::string& name) const;
        Key& AddSubkey(const std::string& name); // the existing one when present
        bool RemoveSubkey(const std::string& name);
        // Valid until this value is removed.
        const Value* FindValue(const std::string& name) const;
        // Replaces the data in place (keeping the value's position) or appends.
        void SetValue(const std::string& name, DWORD type, const std::string& data);
        bool RemoveValue(const std::string& name);

    private:
        // Keyed by folded name; the map's order is the enumeration order.
        std::map<std::string, std::unique_ptr<Key>> subkeys_;
        // Creation order in the list, found by folded name through the map.
        std::list<Value> valueList_;
        std::map<std::string, std::list<Value>::iterator> values_;
        mutable std::vector<Key*> subkeyOrder_;
        mutable std::vector<const Value*> valueOrder_;
        mutable bool subkeyOrderStale_ = false;
        mutable bool valueOrderStale_ = false;
    };

    // The ordering key of a name: ASCII upper case, as the registry sorts.
    static std::string FoldName(const std::string& name);

    // rootName: "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE", the only sections its file
    // may hold.
    explicit RegistryHive(std::string rootName);
    ~RegistryHive();
    RegistryHive(const RegistryHive&) = delete;
    RegistryHive& operator=(const RegistryHive&) = delete;

    // Points the hive at its file. newFileMode is the permission of a file this hive
    // creates (an existing file keeps its own). A different path drops what was loaded.
    void SetPath(const std::string& path, mode_t newFileMode);
    const std::string& Path() const { return path_; }

    // The tree as the file holds it now (reloaded when the file changed since the last
    // call). A missing file is an empty hive; an unreadable or malformed file gives what
    // could be read of it, and Error() says what is wrong.
    const Key& Read();

    // The hive's standing state, which the registry calls (Win32 codes without a text)
    // leave for a person to read: "PATH:LINE: what is wrong" for a malformed file,
    // "PATH: why" for one that cannot be read, else why the last change could not be
    // written; "" when all is well.
    std::string Error() const;

    // Applies the entries of rootName from a parsed .reg file to a tree, in file order:
    // each value goes to the key of the Key entry before it. Entries of other roots, and
    // their values, are passed over; so are deletions unless allowed.
    static void Apply(Key& root, const std::vector<RegFileEntry>& entries,
                      const std::string& rootName, bool deletions);

    // Reads a whole regular file of reasonable size (a registry file's limit); on failure
    // the Win32 code and "PATH: why".
    static tl::expected<std::string, CodedError> ReadWholeFile(const std::string& path);

    // The Win32 code for an errno value of a file operation.
    static LONG ErrorFromErrno(int error);

    // A change to the hive. Begin() takes the exclusive lock and loads the file afresh;
    // the caller changes Root(), calls MarkChanged(), then Prepare() writes the new file
    // beside the hive and Commit() puts it in place. Ending the transaction without
    // Commit leaves file and hive as they were. Several hives' transactions can be
    // prepared before any commits, so that a failure while writing changes nothing.
    // A failure gives its Win32 code and why ("PATH: what failed: why"), which the hive
    // also keeps for Error().
    class Transaction {
    public:
        explicit Transaction(RegistryHive& hive) : hive_(hive) {}
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

        // ERROR_SUCCESS; ERROR_ACCESS_DENIED when the lock cannot be taken (read-only
        // place); ERROR_BADDB when the file is malformed; another code when unreadable.
        tl::expected<void, CodedError> Begin();
        Key& Root() { return *root_; }
        void MarkChanged() { changed_ = true; }
        // Writes and syncs the temporary file; nothing to do when nothing changed.
        // Refuses (ERROR_FILE_TOO_LARGE, nothing written) a hive the reader would refuse.
        tl::expected<void, CodedError> Prepare();
        // Renames the temporary file over the hive and makes the new tree current.
        tl::expected<void, CodedError> Commit();

    private:
        RegistryHive& hive_;
        UniqueFd lockFd_;
        UniqueFd folderFd_; // the folder of writePath_
        std::optional<FileReplacement> replacement_;
        // The file that is replaced: the hive's path, or where its symbolic link points.
        std::string writePath_;
        std::unique_ptr<Key> root_;
        mode_t mode_ = 0600;
        bool changed_ = false;
        // Records why a change failed in the hive, for Error(), and gives it back.
        tl::unexpected<CodedError> Fail(LONG code, std::string text);
    };

private:
    // What identifies the file contents a tree was loaded from.
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long long mtimeSec = 0, mtimeNsec = 0;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp StampOf(const struct stat& st);
    struct Loaded;
    static Loaded Load(const std::string& path, const std::string& rootName);
    // Makes root the current tree; fd is the file it came from (or none).
    void Install(std::unique_ptr<Key> root, UniqueFd fd, const std::string& loadError);

    std::string rootName_;
    std::string path_;
    mode_t newFileMode_ = 0600;
    std::unique_ptr<Key> root_;
    // The file the tree came from, held open so that its inode number cannot be reused
    // by a later file while we compare identities; -1 when there is no file.
    UniqueFd fd_;
    Stamp stamp_;
    bool loaded_ = false;
    std::string loadError_;
    std::string writeError_;
};
