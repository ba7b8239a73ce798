// What tells one file system from another that carries the same UUID (made with
// `mkfs -U`, or a copy of its first blocks): the birth time of the folder the mount shows,
// and the bytes of the superblock that each mkfs draws at random (FileSystemFacts). A UUID
// alone does not name a volume: an impostor can take it, and the device number it is
// attached at as well.
//
// Why not the disk sequence number: it names an attachment of a disk, not the file system
// on it. The volume itself gets a new one each time it is attached again (a USB stick
// plugged back, a loop image attached again, any reboot), so it cannot tell the volume's
// return from an impostor's. Why not the time the file system was made: ext4 keeps it in
// whole seconds, and mkfs gives the root folder the same whole second (no nanoseconds), so
// two file systems made in one second agree on both; the drawn bytes differ.
#pragma once

#include "platform/drives/MountTable.h"

#include <string>

struct FileSystemMark {
    // Birth time of the folder in ns; 0 where the file system keeps none.
    unsigned long long rootBirth = 0;
    // The drawn bytes in lower-case hex; empty where the file system has none in the table
    // or the device cannot be read (not root).
    std::string drawn;

    bool operator==(const FileSystemMark&) const = default;
    bool Empty() const { return rootBirth == 0 && drawn.empty(); }

    // The mark of the file system mounted as entry; folder is a descriptor open on the
    // folder that mount shows. What cannot be read is left empty.
    static FileSystemMark Read(int folder, const MountEntry& entry);
    // Whether now may be the file system recorded as this mark: every part recorded is
    // present in now and equal. A mark with nothing recorded (a journal of an earlier
    // version) fits anything: the caller then goes by UUID and device alone.
    bool Fits(const FileSystemMark& now) const;
};
