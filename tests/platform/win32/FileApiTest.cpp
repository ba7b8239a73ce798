// Win32 file calls over POSIX: error codes, short and failing transfers through the
// fault seam, file pointer conventions, direct I/O fallbacks, searches, dispositions.
#include "platform/win32/FileApi.h"
#include "TestEnvironment.h"
#include "platform/util/SystemCalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Replaces the whole file with text. Binary mode keeps each byte as given, and the temporary
// stream flushes and closes when the statement ends, so the file is complete before the next line
// reads it.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The codes that callers act on: a full drive (or a full quota) ends a growing pass, a
// taken name makes the wipe draw another, a missing medium is "not ready".
TEST(Win32Errors, ErrnoValuesCallersActOnMapToTheirWin32Codes) {
    // Each pair is an errno and the Win32 code the caller must see for it. A zero errno maps to
    // ERROR_SUCCESS, so a call that left errno clear reports no error.
    const std::pair<int, DWORD> table[] = {
        {ENOSPC, ERROR_DISK_FULL},     {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED},
        {EEXIST, ERROR_FILE_EXISTS},   {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOMEDIUM, ERROR_NOT_READY},  {EROFS, ERROR_WRITE_PROTECT},
        {EACCES, ERROR_ACCESS_DENIED}, {0, ERROR_SUCCESS},
    };
    for (const auto& [error, code] : table) {
        // On a mismatch, the errno's own text in the message names the failing row.
        EXPECT_EQ(Win32ErrorFromErrno(error), code) << std::strerror(error);
    }
}

TEST(Win32Errors, MessageTextsAreSentencesAndUnknownCodesHaveNone) {
    // Each text is the wording of the errno the code was mapped from, closed by a full stop and CR
    // LF. ERROR_NOT_READY reads as ENOMEDIUM's "No medium found".
    EXPECT_EQ(FormatMessageText(ERROR_DISK_FULL), "No space left on device.\r\n");
    EXPECT_EQ(FormatMessageText(ERROR_ACCESS_DENIED), "Permission denied.\r\n");
    EXPECT_EQ(FormatMessageText(ERROR_NOT_READY), "No medium found.\r\n");
    // Codes set without an errno have texts too.
    EXPECT_FALSE(FormatMessageText(ERROR_INVALID_DRIVE).empty());
    EXPECT_FALSE(FormatMessageText(ERROR_NEGATIVE_SEEK).empty());
    // A code with no text gives an empty string and no failure, up to the largest DWORD.
    EXPECT_EQ(FormatMessageText(4242), "");
    EXPECT_EQ(FormatMessageText(0xFFFFFFFFu), "");
    // An errno without a Win32 counterpart keeps its own text.
    const DWORD unmapped = Win32ErrorFromErrno(ECHILD);
    EXPECT_EQ(FormatMessageText(unmapped), "No child processes.\r\n");
}

TEST(Win32Errors, LastErrorBelongsToTheThread) {
    // The last error is kept per thread. A new thread starts at ERROR_SUCCESS, and reading it
    // there leaves this thread's value untouched.
    SetLastError(ERROR_DISK_FULL);
    DWORD seenByOther = 1;
    // Joining before the checks makes the other thread's store visible. The seed of 1 makes a
    // lambda that never stored anything fail the check.
    std::thread([&] { seenByOther = GetLastError(); }).join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

// Write() misbehaves as told; counts calls.
class FaultyWrites : public PosixSystemCalls {
public:
    // Entry i governs the i-th Write call, and calls past the end of the script go to the real
    // Write. A negative entry sets errno to its negation and returns -1. Zero returns 0 without
    // writing. A positive entry caps the count.
    std::vector<ssize_t> script; // per call: -errno to fail, >= 0 to move that much at most
    size_t calls = 0;
    ssize_t Write(int fd, const void* buf, size_t count) override {
        // The index is taken before the increment, so script[0] governs the first call, and calls
        // still counts every call, scripted or not.
        const size_t call = calls++;
        if (call >= script.size()) {
            return PosixSystemCalls::Write(fd, buf, count);
        }
        if (script[call] < 0) {
            errno = static_cast<int>(-script[call]);
            return -1;
        }
        if (script[call] == 0) {
            return 0;
        }
        // With an entry of 1000 and 4096 bytes asked, only 1000 are written. WriteFile must then
        // call again for the rest.
        return PosixSystemCalls::Write(fd, buf, std::min(count, size_t(script[call])));
    }
};

struct WriteCase {
    const char* name;
    std::vector<ssize_t> script;
    BOOL result;
    DWORD written;
    // FALSE results are compared with this code; for TRUE results it is ignored.
    DWORD error; // checked when the result is FALSE
};

TEST(WriteFile, EveryShortAndFailingWriteEndsAsWin32Says) {
    // For "pieces are joined", three capped calls move 3000 bytes and a fourth, unscripted call
    // moves the last 1096, giving 4096. For "interrupted", EINTR is retried, 100 bytes go, the
    // second EINTR is retried, and a real call moves 3996. A zero return stops the loop with TRUE
    // and a short count of 1024.
    const WriteCase cases[] = {
        {"half then disk full", {2048, -ENOSPC}, FALSE, 2048, ERROR_DISK_FULL},
        {"quota is its own failure", {-EDQUOT}, FALSE, 0, ERROR_DISK_QUOTA_EXCEEDED},
        {"pieces are joined", {1000, 1000, 1000}, TRUE, 4096, 0},
        {"interrupted calls are retried", {-EINTR, 100, -EINTR}, TRUE, 4096, 0},
        {"zero bytes ends with a short count", {1024, 0}, TRUE, 1024, 0},
        {"device error", {512, -EIO}, FALSE, 512, ERROR_IO_DEVICE},
    };
    ScopedTempDir dir;
    const std::string data(4096, 'x');
    for (const WriteCase& c : cases) {
        const std::string path = dir.Path() + "/w.bin";
        // CREATE_ALWAYS truncates the file the previous case left, so each case's size check sees
        // only its own bytes.
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, 0);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        FaultyWrites faults;
        faults.script = c.script;
        // The seed of 12345 makes a WriteFile that never sets the count fail the check.
        DWORD written = 12345;
        BOOL ok;
        {
            // The seam covers only the WriteFile call. faults.calls therefore counts only its
            // writes, and the checks below run on the real calls.
            ScopedSystemCalls seam(faults);
            ok = WriteFile(file, data.data(), DWORD(data.size()), &written, nullptr);
        }
        // The code is read before any other API call can overwrite it.
        const DWORD error = GetLastError();
        EXPECT_EQ(ok, c.result) << c.name;
        EXPECT_EQ(written, c.written) << c.name;
        if (!c.result) {
            EXPECT_EQ(error, c.error) << c.name;
        }
        // The pointer stands after the bytes that were written.
        EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), c.written) << c.name;
        CloseHandle(file);
        // The file's size on disk equals the reported count: a failure neither loses nor hides
        // bytes that were already written.
        EXPECT_EQ(FileContents(path).size(), c.written) << c.name;
    }
}

TEST(ReadFile, ReadsToTheEndAndReportsFailures) {
    ScopedTempDir dir;
    const std::string path = dir.Path() + "/r.bin";
    WriteText(path, "0123456789");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[32] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, buffer, 32, &read, nullptr)); // end of file is no failure
    EXPECT_EQ(read, 10u);
    EXPECT_EQ(std::string(buffer, read), "0123456789");
    // A second read at the end returns TRUE with zero bytes. That zero count is how a caller sees
    // end of file.
    EXPECT_TRUE(ReadFile(file, buffer, 32, &read, nullptr));
    EXPECT_EQ(read, 0u);
    CloseHandle(file);
    // A handle used after CloseHandle is refused with ERROR_INVALID_HANDLE, and so is
    // INVALID_HANDLE_VALUE itself.
    EXPECT_FALSE(ReadFile(file, buffer, 1, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, buffer, 1, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(SetFilePointer, FollowsTheWin32Conventions) {
    ScopedTempDir dir;
    const std::string path = dir.Path() + "/p.bin";
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    // A position whose low half is all ones is valid: the error 0 tells it apart.
    LONG high = 0;
    // The error is preset so the test proves that success clears it. A low half of 0xFFFFFFFF
    // equals INVALID_SET_FILE_POINTER, and only an error of ERROR_SUCCESS marks it as a real
    // position.
    SetLastError(ERROR_DISK_FULL);
    EXPECT_EQ(SetFilePointer(file, LONG(0xFFFFFFFFu), &high, FILE_BEGIN), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(high, 0);

    high = 1; // 4 GiB + 16
    // A low part of 16 with a high part of 1 is the position 0x100000010. The call returns the low
    // half and leaves the high half of the result in high.
    EXPECT_EQ(SetFilePointer(file, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    high = -1; // -16 relative, as a 64-bit distance
    // From 4 GiB + 16, a 64-bit move of -16 lands exactly on 4 GiB, which is low 0 and high 1.
    EXPECT_EQ(SetFilePointer(file, -16, &high, FILE_CURRENT), 0u);
    EXPECT_EQ(high, 1);

    // Without a high part the distance is signed 32-bit, and the result must fit 32 bits.
    EXPECT_EQ(SetFilePointer(file, 100, nullptr, FILE_BEGIN), 100u);
    // 100 - 40 = 60.
    EXPECT_EQ(SetFilePointer(file, -40, nullptr, FILE_CURRENT), 60u);
    // 60 - 61 = -1. A position before the start is ERROR_NEGATIVE_SEEK, not a wrap to a huge
    // unsigned value.
    EXPECT_EQ(SetFilePointer(file, -61, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    high = 2;
    SetFilePointer(file, 0, &high, FILE_BEGIN);
    // The pointer stands at 8 GiB, since high is 2 and low 0. Moving by 1 without a high part
    // would give 8 GiB + 1, which does not fit 32 bits, so the call is refused.
    EXPECT_EQ(SetFilePointer(file, 1, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    high = 0;
    // The refused call left the pointer at 8 GiB.
    EXPECT_EQ(SetFilePointer(file, 0, &high, FILE_CURRENT), 0u) << "pointer kept";
    EXPECT_EQ(high, 2);

    // 7 is none of FILE_BEGIN, FILE_CURRENT or FILE_END.
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(file);
}

// Records the flags each write ran with.
class FlagWatcher : public PosixSystemCalls {
public:
    std::vector<bool> directWrites;
    ssize_t Write(int fd, const void* buf, size_t count) override {
        // The real fcntl reads the flags at the moment of each write, so the watcher sees O_DIRECT
        // exactly as WriteFile set it for that transfer.
        directWrites.push_back((::fcntl(fd, F_GETFL) & O_DIRECT) != 0);
        return PosixSystemCalls::Write(fd, buf, count);
    }
};

TEST(DirectIo, MisalignedTransfersGoBufferedAndDirectIoIsRestored) {
    ScopedTempDir dir; // on a block-device file system that has O_DIRECT
    const std::string path = dir.Path() + "/d.bin";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The int(file) casts here and below treat the handle as a file descriptor. When the file
    // system refuses O_DIRECT, the open still succeeds buffered, so the flag is checked and the
    // test skipped instead of failed.
    if ((::fcntl(int(file), F_GETFL) & O_DIRECT) == 0) {
        CloseHandle(file);
        GTEST_SKIP() << "the temporary folder's file system has no direct I/O";
    }
    void* raw = nullptr;
    // The 4096-byte alignment and three pages let the aligned writes qualify for direct I/O. The
    // unique_ptr below frees the block with free, as posix_memalign requires.
    ASSERT_EQ(::posix_memalign(&raw, 4096, 3 * 4096), 0);
    std::unique_ptr<char, decltype(&std::free)> block(static_cast<char*>(raw), &std::free);
    std::memset(block.get(), 'a', 3 * 4096);
    FlagWatcher watcher;
    DWORD done = 0;
    {
        ScopedSystemCalls seam(watcher);
        // An aligned buffer of 8192 bytes at offset 0 is the only write in this sequence that
        // qualifies for direct I/O.
        EXPECT_TRUE(WriteFile(file, block.get(), 8192, &done, nullptr)); // aligned
        EXPECT_TRUE(WriteFile(file, block.get(), 1000, &done, nullptr)); // odd length
        EXPECT_EQ(done, 1000u);
        // The length and buffer are aligned, but the file offset is now 8192 + 1000 = 9192.
        EXPECT_TRUE(WriteFile(file, block.get(), 4096, &done, nullptr));     // odd offset
        // The offset is 13288, and the buffer is one byte past the aligned block.
        EXPECT_TRUE(WriteFile(file, block.get() + 1, 4096, &done, nullptr)); // odd buffer
    }
    // Each WriteFile made exactly one Write, and only the first ran with O_DIRECT.
    EXPECT_EQ(watcher.directWrites, (std::vector<bool>{true, false, false, false}));
    // The buffered fallbacks switch direct I/O off only for their own transfer.
    EXPECT_NE(::fcntl(int(file), F_GETFL) & O_DIRECT, 0) << "O_DIRECT is back on";

    // Reads back what was written, aligned and not.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    // The vector is 100 bytes longer than the file, and its storage need not be 4096-aligned. The
    // read must still succeed, coming up short at the end.
    std::vector<char> back(8192 + 1000 + 4096 + 4096 + 100);
    EXPECT_TRUE(ReadFile(file, back.data(), DWORD(back.size()), &done, nullptr));
    // 8192 + 1000 + 4096 + 4096 = 17384 bytes: everything written, whichever way it went.
    EXPECT_EQ(done, 8192u + 1000 + 4096 + 4096);
    CloseHandle(file);
}

TEST(DirectIo, TmpfsOpensBufferedOrDirectAndTransfersEitherWay) {
    // tmpfs may refuse O_DIRECT (older kernels) or accept it: both must work.
    char templ[] = "/dev/shm/voidmark-XXXXXX";
    // mkdtemp fills in the XXXXXX of templ in place, so templ then names the new folder that is
    // removed below.
    if (!::mkdtemp(templ)) {
        GTEST_SKIP() << "no /dev/shm";
    }
    const std::string path = std::string(templ) + "/t.bin";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_FLAG_NO_BUFFERING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    const std::string text(777, 'q');
    DWORD done = 0;
    // 777 bytes is no multiple of any block size. The write must succeed whether tmpfs accepted
    // O_DIRECT at the open or not.
    EXPECT_TRUE(WriteFile(file, text.data(), DWORD(text.size()), &done, nullptr));
    EXPECT_EQ(done, 777u);
    EXPECT_TRUE(FlushFileBuffers(file));
    CloseHandle(file);
    EXPECT_EQ(FileContents(path), text);
    ::unlink(path.c_str());
    ::rmdir(templ);
}

// A file system without direct I/O refuses O_DIRECT in fcntl(F_SETFL) with EINVAL.
class NoDirectIo : public PosixSystemCalls {
public:
    int SetFlags(int fd, int flags) override {
        // Only flag sets that include O_DIRECT fail. All other flag changes go to the real call.
        if (flags & O_DIRECT) {
            errno = EINVAL;
            return -1;
        }
        return PosixSystemCalls::SetFlags(fd, flags);
    }
};

TEST(DirectIo, AFileSystemWithoutDirectIoOpensBuffered) {
    ScopedTempDir dir;
    const std::string path = dir.Path() + "/n.bin";
    NoDirectIo calls;
    // The seam is installed before CreateFileA, so the attempt to turn direct I/O on meets the
    // refusal. It stays installed to the end of the test.
    ScopedSystemCalls seam(calls);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_FLAG_NO_BUFFERING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The open succeeded anyway, and the file is buffered.
    EXPECT_EQ(::fcntl(int(file), F_GETFL) & O_DIRECT, 0);
    DWORD done = 0;
    // An unaligned 3-byte write from a string literal works on the buffered file.
    EXPECT_TRUE(WriteFile(file, "odd", 3, &done, nullptr));
    EXPECT_EQ(done, 3u);
    CloseHandle(file);
    EXPECT_EQ(FileContents(path), "odd");
}

// Makes a direct write fail with EINVAL, as file systems do for alignments they refuse.
class RefusesDirectWrites : public PosixSystemCalls {
public:
    int refused = 0;
    ssize_t Write(int fd, const void* buf, size_t count) override {
        // Only writes made while O_DIRECT is set are refused. Once the fallback clears the flag,
        // the retry reaches the real Write.
        if (::fcntl(fd, F_GETFL) & O_DIRECT) {
            ++refused;
            errno = EINVAL;
            return -1;
        }
        return PosixSystemCalls::Write(fd, buf, count);
    }
};

TEST(DirectIo, ADirectWriteRefusedWithEinvalIsRetriedBufferedOnce) {
    ScopedTempDir dir;
    const std::string path = dir.Path() + "/e.bin";
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_NO_BUFFERING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    if ((::fcntl(int(file), F_GETFL) & O_DIRECT) == 0) {
        CloseHandle(file);
        GTEST_SKIP() << "the temporary folder's file system has no direct I/O";
    }
    void* raw = nullptr;
    ASSERT_EQ(::posix_memalign(&raw, 4096, 4096), 0);
    std::unique_ptr<char, decltype(&std::free)> block(static_cast<char*>(raw), &std::free);
    std::memset(block.get(), 'b', 4096);
    RefusesDirectWrites refuser;
    DWORD done = 0;
    {
        ScopedSystemCalls seam(refuser);
        // The aligned 4096-byte write is first tried direct and refused with EINVAL. WriteFile
        // still returns TRUE, with the full count, from the buffered retry.
        EXPECT_TRUE(WriteFile(file, block.get(), 4096, &done, nullptr));
    }
    EXPECT_EQ(done, 4096u);
    // There is exactly one refusal, so the refused write is not tried direct again.
    EXPECT_EQ(refuser.refused, 1);
    CloseHandle(file);
    EXPECT_EQ(FileContents(path), std::string(4096, 'b'));
}

TEST(CreateFileA, DispositionsCreateTruncateAndRefuseAsWin32Does) {
    ScopedTempDir dir;
    const std::string path = dir.Path() + "/c.txt";
    // Access defaults to GENERIC_WRITE. Share mode, security and template are all zero.
    auto open = [&](const std::string& name, DWORD disposition, DWORD access = GENERIC_WRITE) {
        return CreateFileA(name.c_str(), access, 0, nullptr, disposition, 0, 0);
    };
    HANDLE h = open(path, OPEN_EXISTING);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    h = open(path, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // A CREATE_NEW on a name that exists fails with ERROR_FILE_EXISTS.
    EXPECT_EQ(open(path, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

    WriteText(path, "old");
    h = open(path, OPEN_ALWAYS);
    // OPEN_ALWAYS succeeds on an existing file but still sets ERROR_ALREADY_EXISTS, and it leaves
    // the contents as they were.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(h);
    EXPECT_EQ(FileContents(path), "old");
    h = open(path, CREATE_ALWAYS);
    // CREATE_ALWAYS also reports ERROR_ALREADY_EXISTS, but it truncates the file.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(h);
    EXPECT_EQ(FileContents(path), "");
    // Truncating needs write access, so a read-only TRUNCATE_EXISTING is a parameter error.
    EXPECT_EQ(open(path, TRUNCATE_EXISTING, GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // 99 is no disposition.
    EXPECT_EQ(open(path, 99), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A folder is no file, for reading as for writing.
    EXPECT_EQ(open(dir.Path(), OPEN_EXISTING, GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(open(dir.Path(), OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // An empty name fails with ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(open("", OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(CreateFileA, CreatingNeverFollowsASymbolicLinkPlantedAtTheName) {
    ScopedTempDir dir;
    const std::string victim = dir.Path() + "/victim.txt";
    WriteText(victim, "precious");
    const std::string planted = dir.Path() + "/ABCD1234.TMP";
    // A symbolic link to an existing file is placed at the name about to be created.
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS}) {
        EXPECT_EQ(CreateFileA(planted.c_str(), GENERIC_WRITE, 0, nullptr, disposition, 0, 0),
                  INVALID_HANDLE_VALUE)
            << disposition;
    }
    // Neither refused create wrote through the link.
    EXPECT_EQ(FileContents(victim), "precious");
    // A link to nowhere is not created through either.
    const std::string dangling = dir.Path() + "/dangling.TMP";
    // The link points at a name in the same folder that does not exist yet.
    ASSERT_EQ(::symlink((dir.Path() + "/made").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(CreateFileA(dangling.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0),
              INVALID_HANDLE_VALUE);
    // The link's target was never made.
    EXPECT_NE(::access((dir.Path() + "/made").c_str(), F_OK), 0);
}

TEST(DeleteFileA, DeletesFilesAndRefusesFolders) {
    ScopedTempDir dir;
    const std::string path = dir.Path() + "/x.tmp";
    WriteText(path, "x");
    EXPECT_TRUE(DeleteFileA(path.c_str()));
    // Deleting the same name twice fails the second time with ERROR_FILE_NOT_FOUND. A folder is
    // refused with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileA(dir.Path().c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(FindFirstFileA, FindsNamesFoldersAndWildcards) {
    ScopedTempDir dir;
    WriteText(dir.Path() + "/0A1B2C3D.TMP", "12345");
    ::mkdir((dir.Path() + "/Sub").c_str(), 0755);
    struct Case {
        std::string name;
        bool found;
        DWORD attributes; // checked when found
        const char* foundName;
    };
    const std::string d = dir.Path();
    // Lowercase *.tmp matching an uppercase name shows that patterns ignore case, and ? stands for
    // one character. The empty Sub, a folder that does not exist, and a name ending in a slash all
    // find nothing.
    const Case cases[] = {
        {d + "/0A1B2C3D.TMP", true, FILE_ATTRIBUTE_NORMAL, "0A1B2C3D.TMP"},
        {d + "/Sub", true, FILE_ATTRIBUTE_DIRECTORY, "Sub"},
        {d + "/*.TMP", true, FILE_ATTRIBUTE_NORMAL, "0A1B2C3D.TMP"},
        {d + "/*.tmp", true, FILE_ATTRIBUTE_NORMAL, "0A1B2C3D.TMP"},
        {d + "/0A1B2C3?.TMP", true, FILE_ATTRIBUTE_NORMAL, "0A1B2C3D.TMP"},
        {d + "/S*", true, FILE_ATTRIBUTE_DIRECTORY, "Sub"},
        {d + "/Sub/*.*", false, 0, ""},
        {d + "/*.BAK", false, 0, ""},
        {d + "/missing.TMP", false, 0, ""},
        {d + "/nowhere/*", false, 0, ""},
        {d + "/Sub/", false, 0, ""},
    };
    for (const Case& c : cases) {
        WIN32_FIND_DATAA data;
        const HANDLE search = FindFirstFileA(c.name.c_str(), &data);
        EXPECT_EQ(search != INVALID_HANDLE_VALUE, c.found) << c.name;
        if (search != INVALID_HANDLE_VALUE) {
            // Only the directory and normal bits are compared, so other attributes the call may
            // set do not matter.
            EXPECT_EQ(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL),
                      c.attributes)
                << c.name;
            EXPECT_STREQ(data.cFileName, c.foundName) << c.name;
            EXPECT_TRUE(FindClose(search));
            // A handle that is already closed is refused.
            EXPECT_FALSE(FindClose(search)) << "closed twice";
        }
    }
    WIN32_FIND_DATAA data;
    FindFirstFileA((d + "/0A1B2C3D.TMP").c_str(), &data);
    // The file was written as "12345", five bytes.
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(FindFirstFileA((d + "/nowhere/*").c_str(), &data), INVALID_HANDLE_VALUE);
    // A missing folder gives ERROR_PATH_NOT_FOUND, while no match in an existing folder gives
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(FindFirstFileA((d + "/none.TMP").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(CurrentDirectory, ReportsSizesAndSwitchesLikeWin32) {
    ScopedTempDir dir;
    char saved[4096];
    // The process's working folder is saved and restored at the end, so later tests run where they
    // started.
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryA(dir.Path().c_str()));
    char buffer[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(MAX_PATH, buffer);
    EXPECT_EQ(std::string(buffer, length), dir.Path());
    // When the buffer is too small, the call returns the size needed, which is the length plus the
    // terminating NUL.
    EXPECT_EQ(GetCurrentDirectoryA(3, buffer), length + 1) << "too small: the size needed";
    EXPECT_FALSE(SetCurrentDirectoryA((dir.Path() + "/none").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(SetCurrentDirectoryA(saved));
    // SetErrorMode returns the previous mode. The second call returns the mode the first set and
    // puts the original back.
    const UINT before = SetErrorMode(SEM_FAILCRITICALERRORS);
    EXPECT_EQ(SetErrorMode(before), SEM_FAILCRITICALERRORS);
}

} // namespace
