// The file a user names for a report: refused when it is named if it is anything but a new
// file or a regular file of the user's own, and written at the end only where it was
// claimed, whatever has changed at the path since.
#include "platform/util/OutputFile.h"

#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// What stands at a path, to show it unchanged: the kind and the device it names.
std::string Kind(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return "nothing";
    }
    return std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_rdev);
}

TEST(OutputFile, OnlyANewFileOrARegularFileOfOnesOwnCanBeClaimed) {
    ScopedTempDir dir;
    const std::string d = dir.Path();
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::mkdir((d + "/folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/null", (d + "/to-device").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent/report", (d + "/to-nowhere").c_str()), 0);
    WriteText(d + "/own.json", "old");
    ASSERT_EQ(::symlink((d + "/own.json").c_str(), (d + "/to-own").c_str()), 0);
    WriteText(d + "/theirs.json", "theirs");
    // An unwritable folder: read-only for root, without write permission for others.
    ASSERT_EQ(::mkdir((d + "/locked").c_str(), 0755), 0);
    if (root) {
        ASSERT_EQ(::mount("none", (d + "/locked").c_str(), "tmpfs", MS_RDONLY, nullptr), 0);
    } else {
        ASSERT_EQ(::chmod((d + "/locked").c_str(), 0555), 0);
    }
    struct Unmount {
        std::string path;
        bool mounted;
        ~Unmount() {
            if (mounted) {
                ::umount(path.c_str());
            }
        }
    } unmount{d + "/locked", root};

    struct Case {
        const char* name;
        std::string path;
        const char* refusal; // nullptr: claimed
    };
    std::vector<Case> cases = {
        {"a new file", d + "/new.json", nullptr},
        {"a regular file of one's own", d + "/own.json", nullptr},
        {"a symbolic link to a file of one's own", d + "/to-own", nullptr},
        {"a device node", "/dev/null", "/dev/null is a device"},
        {"a FIFO", d + "/fifo", "is a FIFO"},
        {"a folder", d + "/folder", "is a folder"},
        {"a symbolic link to a device", d + "/to-device", ", which is a device"},
        {"a symbolic link to nothing", d + "/to-nowhere", "to something that does not exist"},
        {"a missing folder", d + "/missing/report.json", "/missing does not exist"},
        {"an unwritable folder", d + "/locked/report.json", "cannot write into"},
        {"a file under /proc", "/proc/self/report.json", "is on /proc"},
        {"a file under /sys", "/sys/kernel/report.json", "is on /sys"},
        {"the standard output", "/dev/stdout", "/dev/stdout is a symbolic link through /proc"},
        {"a path that names no file", d + "/", "names no file"},
    };
    // A folder everyone may write, as /tmp: a name in it may be anybody's doing.
    ASSERT_EQ(::mkdir((d + "/shared").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((d + "/shared").c_str(), 01777), 0);
    WriteText(d + "/precious", "precious");
    ASSERT_EQ(::symlink((d + "/precious").c_str(), (d + "/shared/mine.json").c_str()), 0);
    WriteText(d + "/shared/existing.json", "existing");
    WriteText(d + "/two-names.json", "two");
    ASSERT_EQ(::link((d + "/two-names.json").c_str(), (d + "/second-name").c_str()), 0);
    cases.push_back({"a link of one's own in a folder others may write", d + "/shared/mine.json",
                     "a folder others may write"});
    cases.push_back({"an existing file in a folder others may write", d + "/shared/existing.json",
                     "already exists in"});
    cases.push_back({"a file with two names", d + "/two-names.json", "more than one name"});
    if (root) {
        ASSERT_EQ(::chown((d + "/theirs.json").c_str(), 65534, 65534), 0);
        cases.push_back({"another user's file", d + "/theirs.json", "belongs to another user"});
        // Another user plants a link to a file of root's (/etc/passwd, say) where root will
        // write its report.
        ASSERT_EQ(::symlink((d + "/precious").c_str(), (d + "/shared/planted.json").c_str()), 0);
        ASSERT_EQ(::lchown((d + "/shared/planted.json").c_str(), 65534, 65534), 0);
        cases.push_back({"a link another user planted, to a file of root's",
                         d + "/shared/planted.json", "made by another user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = Kind(c.path);
        const auto file = OutputFile::Claim(c.path);
        if (!c.refusal) {
            EXPECT_TRUE(file) << file.error();
            continue;
        }
        ASSERT_FALSE(file);
        EXPECT_NE(file.error().find(c.refusal), std::string::npos) << file.error();
        EXPECT_EQ(Kind(c.path), before);
    }
    EXPECT_EQ(FileContents(d + "/precious"), "precious");
    EXPECT_EQ(FileContents(d + "/two-names.json"), "two");

    // A link to a file of one's own writes that file; the link stays a link.
    const auto linked = OutputFile::Claim(d + "/to-own");
    ASSERT_TRUE(linked) << linked.error();
    const auto written = linked->Write("new");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(FileContents(d + "/own.json"), "new");
    EXPECT_EQ(Kind(d + "/to-own"), std::to_string(S_IFLNK) + ":0");
}

TEST(OutputFile, TheWriteGoesOnlyWhereTheClaimLooked) {
    struct Case {
        const char* name;
        bool existing;                                         // own file there at the claim
        std::function<void(const std::string& dir)> meanwhile; // during the run
        bool written;
        const char* refusal;
        // The folder that was claimed, by its name at the end.
        const char* claimedFolder = "out";
    };
    const Case cases[] = {
        {"nothing changed, a new file", false, [](const std::string&) {}, true, nullptr},
        {"nothing changed, one's own file replaced", true, [](const std::string&) {}, true,
         nullptr},
        {"the folder's path now leads elsewhere", false,
         [](const std::string& d) {
             ASSERT_EQ(::rename((d + "/out").c_str(), (d + "/out.old").c_str()), 0);
             ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), (d + "/out").c_str()), 0);
         },
         true, nullptr, "out.old"},
        {"a FIFO took the name", false,
         [](const std::string& d) {
             ASSERT_EQ(::mkfifo((d + "/out/report.json").c_str(), 0644), 0);
         },
         false, "is a FIFO (named pipe) now"},
        {"a link to a device took the place of one's own file", true,
         [](const std::string& d) {
             ASSERT_EQ(::unlink((d + "/out/report.json").c_str()), 0);
             ASSERT_EQ(::symlink("/dev/null", (d + "/out/report.json").c_str()), 0);
         },
         false, "is a symbolic link now"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        const std::string d = dir.Path();
        ASSERT_EQ(::mkdir((d + "/out").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((d + "/elsewhere").c_str(), 0755), 0);
        if (c.existing) {
            WriteText(d + "/out/report.json", "old");
        }
        const auto file = OutputFile::Claim(d + "/out/report.json");
        ASSERT_TRUE(file) << file.error();
        c.meanwhile(d);
        const std::string standing = Kind(d + "/out/report.json");
        const auto written = file->Write("{}\n");
        EXPECT_EQ(written.has_value(), c.written) << (written ? "" : written.error());
        // Where the folder was when it was claimed, whatever its path leads to now.
        const std::string folder = d + "/" + c.claimedFolder;
        EXPECT_TRUE(ListFolder(d + "/elsewhere").empty());
        if (c.written) {
            EXPECT_EQ(FileContents(folder + "/report.json"), "{}\n");
            EXPECT_EQ(ListFolder(folder), std::vector<std::string>{"report.json"});
        } else {
            ASSERT_FALSE(written);
            EXPECT_NE(written.error().find(c.refusal), std::string::npos) << written.error();
            EXPECT_EQ(Kind(folder + "/report.json"), standing);
            // No sibling left behind.
            EXPECT_EQ(ListFolder(folder), std::vector<std::string>{"report.json"});
        }
    }
}

} // namespace
