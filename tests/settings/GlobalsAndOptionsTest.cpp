// Start-up and shut-down of the program's settings and catalogue against real hives.
#include "SettingsTestSupport.h"
#include "TestEnvironment.h"

#include "platform/registry/RegistryException.h"
#include "settings/GlobalsAndOptions.h"
#include "wipers/Wipers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <set>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace settings_test;

namespace {

// An import as a Win32 code: ERROR_SUCCESS, or the failure's code with its text in error.
LONG Import(const std::string& file, std::string& error) {
    // A failed import gives its Win32 code and text; a successful one gives ERROR_SUCCESS and an
    // empty error, so a stale text from an earlier call never remains.
    const auto imported = RegImportFile(file);
    error = imported ? std::string() : imported.error().text;
    return imported ? static_cast<LONG>(ERROR_SUCCESS) : imported.error().code;
}

// kSettings is the key holding the options; kStore is the key under which each user wipe method is
// one subkey.
const std::string kSettings = std::string(SettingsKey) + "\\" + SettingsSection;
const std::string kStore = std::string(UserMethodsStoreKey) + "\\" + UserMethodsSubPath;

// REG_SZ data is read back with its terminating NUL, so an expected text gets one appended: "1"
// becomes the two bytes '1' and '\0'.
std::string Text(const std::string& s) {
    return s + std::string(1, '\0');
}

// A single REG_BINARY "Pass" of three zero bytes is enough for the catalogue to load the subkey as
// a method, as the tests below rely on.
void AddUserMethod(const std::string& name) {
    ASSERT_TRUE(SetValue(kStore + "\\" + name, "Pass", REG_BINARY, Bytes({0x00, 0x00, 0x00})));
}

// After finalizing, and after a failed initialization, all six globals must be null, the method
// catalogue included.
void ExpectNoGlobals() {
    EXPECT_EQ(EraseOptions, nullptr);
    EXPECT_EQ(ShowErrorsOption, nullptr);
    EXPECT_EQ(WipeMethodIndexOption, nullptr);
    EXPECT_EQ(NoCachingBufferingOption, nullptr);
    EXPECT_EQ(WriteBufferSizeOption, nullptr);
    EXPECT_EQ(WipeMethods, nullptr);
}

// Only the names are kept, in a set, so two listings compare regardless of order; a leftover
// temporary file shows up as an extra name.
std::set<std::string> FolderEntries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class GlobalsAndOptionsTest : public ::testing::Test {
protected:
    // The tests call FinalizeGlobals(false) when they want the settings stored; TearDown passes
    // true, clears the creation hook and resets IgnoreAllErrors, so no test's hook, globals or
    // flag reach the next.
    void TearDown() override {
        SetGlobalsCreationHook(nullptr);
        FinalizeGlobals(true);
        IgnoreAllErrors = false;
    }

    // The hive is a text file inside the test's own configuration folder.
    std::string Hive() const { return config.Path() + "/user.reg"; }

    // config is declared before presenter, so the configuration folder exists before anything is
    // recorded and outlives the presenter.
    ScopedConfigDir config;
    RecordingPresenter presenter;
};

TEST_F(GlobalsAndOptionsTest, FirstRunUsesTheDefaultsAndStoresThemAtExit) {
    ASSERT_TRUE(InitializeGlobals());
    EXPECT_TRUE(ShowErrorsOption->Value);
    EXPECT_EQ(WipeMethodIndexOption->Value, 3);
    EXPECT_TRUE(NoCachingBufferingOption->Value);
    EXPECT_EQ(WriteBufferSizeOption->Value, 8);
    // The option is an index into WriteBufferSizes, whose entries are in KiB: index 8 gives 256
    // KiB, that is 262144 bytes.
    EXPECT_EQ(WriteBufferSizes[WriteBufferSizeOption->Value] * 1024, 262144);
    // Seven built-in methods, numbered 0 to 6, with 3 as the default.
    ASSERT_EQ(WipeMethods->Count(), 7);
    EXPECT_EQ(WipeMethods->GetMethod(WipeMethodIndexOption->Value)->Name,
              "Stop Software Recovery Tools");
    EXPECT_FALSE(IgnoreAllErrors);
    // Initializing only reads; values reach the hive when finalizing saves.
    EXPECT_FALSE(QueryValue(kSettings, "ShowErrors").has_value()); // nothing written yet

    FinalizeGlobals(false);
    ExpectNoGlobals();
    // Every option is stored as REG_SZ text, StayMounted included, although no global for it is
    // checked here.
    const std::pair<const char*, const char*> stored[] = {{"ShowErrors", "1"},
                                                          {"WipeMethodIndex", "3"},
                                                          {"NoCachingBuffering", "1"},
                                                          {"WriteBufferSize", "8"},
                                                          {"StayMounted", "0"}};
    for (const auto& [name, text] : stored) {
        SCOPED_TRACE(name);
        auto value = QueryValue(kSettings, name);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, REG_SZ);
        EXPECT_EQ(value->data, Text(text));
    }
    const std::string hive = ReadFileBytes(Hive());
    // The hive keeps each key as a bracketed section header holding the full user-key path.
    EXPECT_NE(hive.find("[HKEY_CURRENT_USER\\Software\\Quorvane\\Quorvane Voidmark\\Erase "
                        "Options]"),
              std::string::npos)
        << hive;
    EXPECT_TRUE(presenter.messages.empty());
}

TEST_F(GlobalsAndOptionsTest, StoredValuesAreReadValidatedAndSavedBack) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> stored;
        int userMethods;
        bool showErrors;
        int wipeMethodIndex;
        int bufferBytes;
        const char* savedShowErrors;
    };
    // Buffer indices run from 0 (1024 bytes) to 10 (1048576 bytes); 11, -1 and "abc" fall back to
    // 8. A method index is valid from 0 to Count-1: with seven built-ins 6 is kept and 7 is not,
    // while three user methods make indices 7 to 9 valid. An index that overflows, or ShowErrors
    // "2", gives the default, and the validated value is what is saved back.
    const Case cases[] = {
        {"buffer 0", {{"WriteBufferSize", "0"}}, 0, true, 3, 1024, "1"},
        {"buffer 10", {{"WriteBufferSize", "10"}}, 0, true, 3, 1048576, "1"},
        {"buffer 11", {{"WriteBufferSize", "11"}}, 0, true, 3, 262144, "1"},
        {"buffer -1", {{"WriteBufferSize", "-1"}}, 0, true, 3, 262144, "1"},
        {"buffer abc", {{"WriteBufferSize", "abc"}}, 0, true, 3, 262144, "1"},
        // An index naming no method gives the default, below the range as above it.
        {"method 9 without user methods", {{"WipeMethodIndex", "9"}}, 0, true, 3, 262144, "1"},
        {"method 7 without user methods", {{"WipeMethodIndex", "7"}}, 0, true, 3, 262144, "1"},
        {"method 6 without user methods", {{"WipeMethodIndex", "6"}}, 0, true, 6, 262144, "1"},
        {"method 9 with three user methods", {{"WipeMethodIndex", "9"}}, 3, true, 9, 262144, "1"},
        {"method -1", {{"WipeMethodIndex", "-1"}}, 0, true, 3, 262144, "1"},
        {"method 99999999999", {{"WipeMethodIndex", "99999999999"}}, 0, true, 3, 262144, "1"},
        {"show errors 2", {{"ShowErrors", "2"}}, 0, true, 3, 262144, "1"},
        {"show errors 0", {{"ShowErrors", "0"}}, 0, false, 3, 262144, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own configuration folder, so values saved by the previous case's
        // finalize do not leak into the next.
        ScopedConfigDir fresh;
        for (const auto& [name, text] : c.stored) {
            ASSERT_TRUE(SetText(kSettings, name, text));
        }
        // User methods come after the built-ins, so with three of them index 9 names "User 3".
        for (int i = 0; i < c.userMethods; ++i) {
            AddUserMethod("User " + std::to_string(i + 1));
        }
        ASSERT_TRUE(InitializeGlobals());
        EXPECT_EQ(ShowErrorsOption->Value, c.showErrors);
        EXPECT_EQ(WipeMethodIndexOption->Value, c.wipeMethodIndex);
        EXPECT_EQ(WriteBufferSizes[WriteBufferSizeOption->Value] * 1024, c.bufferBytes);
        if (c.userMethods == 3) {
            EXPECT_EQ(WipeMethods->GetMethod(WipeMethodIndexOption->Value)->Name, "User 3");
        }
        // Finalizing with a save writes the validated ShowErrors, not the stored text, so "2"
        // comes back as "1".
        FinalizeGlobals(false);
        auto saved = QueryValue(kSettings, "ShowErrors");
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->data, Text(c.savedShowErrors));
    }
    EXPECT_TRUE(presenter.messages.empty());
}

// A REG_DWORD where text is expected makes the load fail: one initialization message is shown, and
// the text values stored beside it (5, 0 and 2) are not applied, so every option keeps its default
// while the catalogue still loads its seven methods.
TEST_F(GlobalsAndOptionsTest, ANumberValueShowsTheLoadMessageOnceAndLeavesDefaultsFromThere) {
    ASSERT_TRUE(SetValue(kSettings, "ShowErrors", REG_DWORD, Bytes({0, 0, 0, 0})));
    ASSERT_TRUE(SetText(kSettings, "WipeMethodIndex", "5"));
    ASSERT_TRUE(SetText(kSettings, "NoCachingBuffering", "0"));
    ASSERT_TRUE(SetText(kSettings, "WriteBufferSize", "2"));

    ASSERT_TRUE(InitializeGlobals());
    ASSERT_EQ(presenter.messages.size(), 1u);
    EXPECT_EQ(presenter.messages[0].text, "Error loading configuration from registry");
    EXPECT_EQ(presenter.messages[0].caption, "Initialization error");
    EXPECT_EQ(presenter.messages[0].kind, emkInitialization);
    EXPECT_TRUE(ShowErrorsOption->Value);
    EXPECT_EQ(WipeMethodIndexOption->Value, 3);
    EXPECT_TRUE(NoCachingBufferingOption->Value);
    EXPECT_EQ(WriteBufferSizeOption->Value, 8);
    EXPECT_EQ(WipeMethods->Count(), 7);
}

// The hook throws bad_alloc when the named object is created, each step of the creation order in
// turn. Every time initialization returns false and leaves no global; finalizing afterwards, with
// or without a save, changes neither the hive bytes nor the file, and shows no message.
TEST_F(GlobalsAndOptionsTest, AFailedCreationLeavesNothingAndFinalizingSkipsEverything) {
    ASSERT_TRUE(SetText(kSettings, "WipeMethodIndex", "5"));
    const std::string hiveBefore = ReadFileBytes(Hive());
    ASSERT_FALSE(hiveBefore.empty());
    for (const char* step : {"EraseOptions", "ShowErrors", "WipeMethodIndex", "NoCachingBuffering",
                             "WriteBufferSize", "StayMounted", "WipeMethods"}) {
        SCOPED_TRACE(step);
        SetGlobalsCreationHook([step](const std::string& object) {
            if (object == step) {
                throw std::bad_alloc();
            }
        });
        EXPECT_FALSE(InitializeGlobals());
        ExpectNoGlobals();
        FinalizeGlobals(true);
        ExpectNoGlobals();
    }
    SetGlobalsCreationHook(nullptr);
    FinalizeGlobals(false); // nothing exists, so even a save request writes nothing
    EXPECT_EQ(ReadFileBytes(Hive()), hiveBefore);
    EXPECT_EQ(FolderEntries(config.Path()).count("user.reg"), 1u);
    EXPECT_TRUE(presenter.messages.empty());
}

// Sets the immutable attribute on a path for the scope: even root cannot create,
// rename or write there, which is what a read-only configuration looks like.
class ScopedImmutable {
public:
    // Opening read-only with O_NONBLOCK works for a folder as well as a file. The flags are read
    // first so only the immutable bit is added, and applied_ is set only when setting them
    // succeeded; if the open fails, applied_ stays false and the test skips.
    explicit ScopedImmutable(const std::string& path) : path_(path) {
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) {
            return;
        }
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            int immutable = flags | FS_IMMUTABLE_FL;
            applied_ = ioctl(fd, FS_IOC_SETFLAGS, &immutable) == 0;
        }
        close(fd);
    }
    // Only what this object set is undone, and only the immutable bit is cleared, other flags
    // kept; while the bit stays set, the configuration folder and its files could not be removed.
    ~ScopedImmutable() {
        if (!applied_) {
            return;
        }
        int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    // Without copies, no two objects can both clear the same flag.
    ScopedImmutable(const ScopedImmutable&) = delete;
    ScopedImmutable& operator=(const ScopedImmutable&) = delete;
    bool Applied() const { return applied_; }

private:
    std::string path_;
    bool applied_ = false;
};

// With the hive and its folder both immutable, the file cannot be rewritten in place and no
// temporary file can be created or renamed in the folder. Saving then shows exactly one message
// under the application caption, still releases every global, and leaves the bytes, the listing,
// the stored index 2 and the Kept method as they were; the changes to 5 and false are lost.
TEST_F(GlobalsAndOptionsTest, AnUnwritableHiveGivesOneSaveMessageAndLosesNothing) {
    ASSERT_TRUE(SetText(kSettings, "WipeMethodIndex", "2"));
    ASSERT_TRUE(SetText(kStore + "\\Kept", "Description", "still here"));
    AddUserMethod("Kept");
    ASSERT_TRUE(InitializeGlobals());
    WipeMethodIndexOption->Value = 5;
    ShowErrorsOption->Value = false;

    const std::string hiveBefore = ReadFileBytes(Hive());
    const std::set<std::string> entriesBefore = FolderEntries(config.Path());
    {
        ScopedImmutable lockedHive(Hive());
        ScopedImmutable lockedFolder(config.Path());
        if (!lockedHive.Applied() || !lockedFolder.Applied()) {
            VOIDMARK_SKIP_OR_FAIL("cannot set the immutable attribute on the config dir");
        }
        FinalizeGlobals(false);
    }
    ASSERT_EQ(presenter.messages.size(), 1u);
    EXPECT_EQ(presenter.messages[0].text, "Error saving configuration to registry");
    EXPECT_EQ(presenter.messages[0].caption, "Quorvane Voidmark");
    EXPECT_EQ(presenter.messages[0].kind, emkApplication);
    ExpectNoGlobals();
    EXPECT_EQ(ReadFileBytes(Hive()), hiveBefore);
    EXPECT_EQ(FolderEntries(config.Path()), entriesBefore); // no temporary file left
    auto kept = QueryValue(kSettings, "WipeMethodIndex");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->data, Text("2"));
    EXPECT_TRUE(QueryValue(kStore + "\\Kept", "Description").has_value());
}

// The fifth line holds dword:zz, which cannot be read. The start-up message names the file and
// that line as "path:5:", the sound ShowErrors "0" on the line before is still applied, and
// WriteBufferSize keeps its default 8. Saving refuses to overwrite the damaged file: a second
// message, and the bytes stay unchanged.
TEST_F(GlobalsAndOptionsTest, ADamagedHiveIsNamedAtStartAndNeverOverwritten) {
    const std::string damaged = "Windows Registry Editor Version 5.00\n"
                                "\n"
                                "[HKEY_CURRENT_USER\\Software\\Quorvane\\Quorvane Voidmark\\Erase "
                                "Options]\n"
                                "\"ShowErrors\"=\"0\"\n"
                                "\"WriteBufferSize\"=dword:zz\n";
    WriteFileBytes(Hive(), damaged);

    ASSERT_TRUE(InitializeGlobals());
    ASSERT_EQ(presenter.messages.size(), 1u);
    EXPECT_EQ(presenter.messages[0].kind, emkInitialization);
    EXPECT_NE(presenter.messages[0].text.find(Hive() + ":5:"), std::string::npos)
        << presenter.messages[0].text;
    EXPECT_FALSE(ShowErrorsOption->Value); // what is sound is still read
    EXPECT_EQ(WriteBufferSizeOption->Value, 8);

    FinalizeGlobals(false);
    ASSERT_EQ(presenter.messages.size(), 2u);
    EXPECT_EQ(presenter.messages[1].text, "Error saving configuration to registry");
    EXPECT_EQ(ReadFileBytes(Hive()), damaged);
    EXPECT_EQ(FolderEntries(config.Path()).count("user.reg"), 1u);
}

// Importing directly does not apply the settings' limit, so Huge is stored with 5000 values. At
// start Huge is left out with one message, while Alpha and Zulu load at indices 7 and 8, so the
// stored index 8 stays valid.
TEST_F(GlobalsAndOptionsTest, AMethodBeyondThePassLimitIsNamedAtStartAndTheOthersLoad) {
    ASSERT_TRUE(SetText(kSettings, "WipeMethodIndex", "8"));
    AddUserMethod("Alpha");
    std::string huge =
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" + kStore + "\\Huge]\n";
    // Value names "0" to "4999", each a three-byte binary pass.
    for (int k = 0; k < 5000; ++k) {
        huge += "\"" + std::to_string(k) + "\"=hex:00,00,00\n";
    }
    ScopedTempDir files;
    const std::string file = files.Path() + "/huge.reg";
    WriteFileBytes(file, huge);
    std::string error;
    ASSERT_EQ(Import(file, error), ERROR_SUCCESS) << error; // below the settings' check
    AddUserMethod("Zulu");

    ASSERT_TRUE(InitializeGlobals());
    ASSERT_EQ(WipeMethods->Count(), 9);
    EXPECT_EQ(WipeMethods->GetMethod(7)->Name, "Alpha");
    EXPECT_EQ(WipeMethods->GetMethod(8)->Name, "Zulu");
    EXPECT_EQ(WipeMethodIndexOption->Value, 8);
    ASSERT_EQ(presenter.messages.size(), 1u);
    EXPECT_EQ(presenter.messages[0].kind, emkInitialization);
    EXPECT_EQ(presenter.messages[0].text,
              "wipe method \"Huge\" stores 5000 values; a method may have at most 1000 passes "
              "(and a \"Description\"); it is left out.");
}

// Beta's Pass is text rather than binary, and the failure leaves InitializeGlobals as
// ERregistryException without a message. Alpha, before it, is already loaded (7 + 1 = 8 methods)
// and Gamma is not. The options stored beside it are still validated: index 9 names no method
// among eight and buffer 12 is out of range, so 3 and 8 are kept, and the globals stay alive, so
// finalizing saves 3.
TEST_F(GlobalsAndOptionsTest, AnUnreadableUserMethodIsPassedOnAfterValidation) {
    ASSERT_TRUE(SetText(kSettings, "WipeMethodIndex", "9"));
    ASSERT_TRUE(SetText(kSettings, "WriteBufferSize", "12"));
    AddUserMethod("Alpha");
    ASSERT_TRUE(SetText(kStore + "\\Beta", "Pass", "text is not a pass"));
    AddUserMethod("Gamma");

    EXPECT_THROW(InitializeGlobals(), ERegistryException);
    ASSERT_NE(WipeMethods, nullptr);
    ASSERT_EQ(WipeMethods->Count(), 8);
    EXPECT_EQ(WipeMethods->GetMethod(7)->Name, "Alpha");
    EXPECT_EQ(WipeMethodIndexOption->Value, 3);
    EXPECT_EQ(WriteBufferSizeOption->Value, 8);
    EXPECT_TRUE(presenter.messages.empty());

    FinalizeGlobals(false);
    ExpectNoGlobals();
    EXPECT_EQ(QueryValue(kSettings, "WipeMethodIndex")->data, Text("3"));
}

// The form is centred on the part of the owner inside a 1024x768 screen, halves rounding toward
// zero, then pulled inside the screen, the right and bottom limits winning. For "owner past the
// bottom edge" the visible height is 768 - 700 = 68, giving Top 700 + (68 - 200) / 2 = 634, pulled
// back to 768 - 200 = 568. For a form wider than the screen, Left is 1024 - 1100 = -76.
TEST(CenterFormOver, CentresOnTheVisiblePartOfTheOwnerAndPullsOntoTheScreen) {
    struct Case {
        const char* name;
        TFormBounds owner;
        TFormBounds form;
        int expectedLeft;
        int expectedTop;
    };
    const Case cases[] = {
        // W = 24, 1000 + (24 - 300) / 2 = 862, pulled back to 1024 - 300.
        {"owner past the right edge", {1000, 100, 600, 400}, {0, 0, 300, 200}, 724, 200},
        {"fully visible owner", {100, 50, 600, 400}, {0, 0, 300, 200}, 250, 150},
        {"negative halves round toward zero", {500, 300, 100, 101}, {0, 0, 301, 300}, 400, 201},
        {"form larger than owner", {10, 10, 100, 100}, {0, 0, 301, 301}, 0, 0},
        {"owner off the top left", {-500, -500, 600, 600}, {0, 0, 300, 300}, 0, 0},
        {"owner past the bottom edge", {0, 700, 400, 400}, {0, 0, 200, 200}, 100, 568},
        {"form larger than the screen", {0, 0, 1024, 768}, {0, 0, 1100, 800}, -76, -32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFormBounds form = c.form;
        CenterFormOver(&c.owner, &form, 1024, 768);
        EXPECT_EQ(form.Left, c.expectedLeft);
        EXPECT_EQ(form.Top, c.expectedTop);
        EXPECT_EQ(form.Width, c.form.Width);
        EXPECT_EQ(form.Height, c.form.Height);
    }
    // A null owner leaves the form where it is, and a null form is ignored.
    TFormBounds untouched{5, 6, 7, 8};
    CenterFormOver(nullptr, &untouched, 1024, 768);
    EXPECT_EQ(untouched.Left, 5);
    EXPECT_EQ(untouched.Top, 6);
    TFormBounds owner{0, 0, 100, 100};
    CenterFormOver(&owner, nullptr, 1024, 768); // must not crash
}

// The caption follows the message kind, and a message shown without a recording presenter goes to
// standard error as "caption: text" plus a newline.
TEST(ErrorMessages, CaptionsFollowTheKindAndTheDefaultGoesToStandardError) {
    EXPECT_EQ(ErrorMessageCaption(emkFatal), "Fatal error");
    EXPECT_EQ(ErrorMessageCaption(emkInitialization), "Initialization error");
    EXPECT_EQ(ErrorMessageCaption(emkApplication), "Quorvane Voidmark");
    ::testing::internal::CaptureStderr();
    ShowErrorMessage("Something broke", emkFatal);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Fatal error: Something broke\n");
}

// /proc/self/exe links to the running program; ProgramPath is its folder followed by one "/".
TEST(ProgramPath, IsTheFolderOfTheRunningProgramWithATrailingSeparator) {
    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(ProgramPath, program.parent_path().string() + "/");
}

} // namespace
