// Test volumes that cannot outlive their test process. The first volume a process makes
// starts a small reaper (the volume_reaper program) in a session of its own, outside the
// process tree, so a kill of the test's tree does not reach it. The process tells it each
// volume's private work folder before anything is attached or mounted there, and lets go
// of it once the folder is gone. When the process ends in any way (a crash, SIGKILL, a
// test runner's timeout), the reaper tears down what is still held: the mounts under
// those folders, the loop devices whose backing file is the folder's image (and so the
// FUSE daemons serving them), the image and the folders. Nothing else is touched.
#pragma once

#include <string>

#include <tl/expected.hpp>

class VolumeReaper {
public:
    // Watches the work folder (an absolute path this process made, unique to one volume);
    // starts this process's reaper first if needed. An error when no reaper can run, so no
    // volume is made unguarded.
    static tl::expected<void, std::string> Watch(const std::string& workDir);
    // The folder and everything in it are gone; the reaper forgets it.
    static void Release(const std::string& workDir);
};
