/*
 * Holds the program-wide settings and the method catalogue and runs their life cycle.
 * InitializeGlobals creates the options, reports a damaged hive, loads the stored values, fills
 * the catalogue and then corrects the two index options against it. FinalizeGlobals saves and
 * frees everything through FreeGlobals. Error messages go through one replaceable presenter.
 */
#include "settings/GlobalsAndOptions.h"

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryException.h"
#include "platform/util/ScopeExit.h"
#include "wipers/Wipers.h"
#include "wipers/WipersReg.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <system_error>

const char* const SettingsKey = "Software\\Quorvane\\Quorvane Voidmark";
const char* const SettingsSection = "Erase Options";
const char* const UserMethodsStoreKey = "Software\\Quorvane\\Effacio";
const char* const UserMethodsSubPath = "Erase Options\\Wipe Methods";
const char* const ApplicationTitle = "Quorvane Voidmark";
const char* const DamagedConfigurationAdvice =
    "The configuration file is left as it is: settings are not saved until it is repaired.";

std::unique_ptr<TOptions> EraseOptions;
TBoolOption* ShowErrorsOption = nullptr;
TIntOption* WipeMethodIndexOption = nullptr;
TBoolOption* NoCachingBufferingOption = nullptr;
TIntOption* WriteBufferSizeOption = nullptr;
TBoolOption* StayMountedOption = nullptr;

const int WriteBufferSizes[WriteBufferSizeCount] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};

namespace {

// These defaults serve both when an option is first created and when ValidateIndexSettings
// replaces a stored index that is out of range: method 3, and buffer size 8, which is 256 KB.
constexpr int kDefaultWipeMethodIndex = 3;
constexpr int kDefaultWriteBufferSize = 8;

// Reads the link the kernel keeps for the running executable; on any failure the folder is empty
// text, without the trailing slash.
std::string RunningProgramFolder() {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::string();
    }
    std::string folder = program.parent_path().string();
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

std::function<void(const std::string&)>& CreationHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

TErrorMessagePresenter& Presenter() {
    static TErrorMessagePresenter presenter;
    return presenter;
}

void AboutToCreate(const std::string& object) {
    if (CreationHook()) {
        CreationHook()(object);
    }
}

// The option pointers are cleared before EraseOptions is reset because they point into its Items;
// after this call every global is null, and calling it again does nothing more.
void FreeGlobals() {
    ShowErrorsOption = nullptr;
    WipeMethodIndexOption = nullptr;
    NoCachingBufferingOption = nullptr;
    WriteBufferSizeOption = nullptr;
    StayMountedOption = nullptr;
    EraseOptions.reset();
    WipeMethods.reset();
}

// Only std::bad_alloc is caught, whether it comes from the hook or from an allocation; a step that
// fails this way frees what was made before it, and other exceptions pass on.
bool CreateGlobals() {
    try {
        AboutToCreate("EraseOptions");
        EraseOptions = std::make_unique<TOptions>(SettingsKey, SettingsSection);
        AboutToCreate("ShowErrors");
        ShowErrorsOption = EraseOptions->AddBool("ShowErrors", true);
        AboutToCreate("WipeMethodIndex");
        WipeMethodIndexOption = EraseOptions->AddInt("WipeMethodIndex", kDefaultWipeMethodIndex);
        AboutToCreate("NoCachingBuffering");
        NoCachingBufferingOption = EraseOptions->AddBool("NoCachingBuffering", true);
        AboutToCreate("WriteBufferSize");
        WriteBufferSizeOption = EraseOptions->AddInt("WriteBufferSize", kDefaultWriteBufferSize);
        AboutToCreate("StayMounted");
        StayMountedOption = EraseOptions->AddBool("StayMounted", false);
        AboutToCreate("WipeMethods");
        WipeMethods = std::make_unique<TWipeMethodList>();
        return true;
    } catch (const std::bad_alloc&) {
        FreeGlobals();
        return false;
    }
}

void ValidateIndexSettings() {
    const int count = WipeMethods->Count();
    // A stored index that names no method (methods removed since, or a value written by
    // hand) gives the default method, below the range as above it; the first method only
    // when the catalogue is too short to hold the default.
    if (WipeMethodIndexOption->Value < 0 || WipeMethodIndexOption->Value >= count) {
        // With 7 methods a stored 9 or -1 becomes 3; with only 2 methods it becomes 0.
        WipeMethodIndexOption->Value =
            kDefaultWipeMethodIndex < count ? kDefaultWipeMethodIndex : 0;
    }
    if (WriteBufferSizeOption->Value < 0 || WriteBufferSizeOption->Value >= WriteBufferSizeCount) {
        WriteBufferSizeOption->Value = kDefaultWriteBufferSize;
    }
}

} // namespace

std::string ProgramPath = RunningProgramFolder();
bool IgnoreAllErrors = false;

bool InitializeGlobals() {
    if (!CreateGlobals()) {
        return false;
    }
    // A damaged hive is read as far as it is sound and is never overwritten, so every
    // save would fail without the person learning why; say it once, naming the line.
    const std::string hiveProblem = RegHiveError(HKEY_CURRENT_USER);
    if (!hiveProblem.empty()) {
        ShowErrorMessage(hiveProblem + "\n" + DamagedConfigurationAdvice, emkInitialization);
    }
    // A failed load leaves the throwing option and every option after it at their defaults,
    // because LoadAll stops there.
    try {
        EraseOptions->LoadAll();
    } catch (const ERegistryException&) {
        ShowErrorMessage("Error loading configuration from registry", emkInitialization);
    }

    // The indices are validated even when filling the catalogue fails half way, so the
    // caller that goes on after the failure never sees an index outside the catalogue.
    std::exception_ptr failure;
    std::string refused;
    try {
        // The seven standard methods are appended first, at indices 0 to 6, and the user-defined
        // methods follow them.
        for (std::uint8_t index = 0; index < 7; ++index) {
            TWipeMethod::AddToCatalogue(CreateStandardMethod(index));
        }
        LoadUserWipeMethods(UserMethodsStoreKey, UserMethodsSubPath,
                            [&refused](const std::string& why) {
                                // Each refused method's reason becomes a sentence on its own line:
                                // reasons a and b give "a." and "b." on two lines, shown in one
                                // message.
                                refused += (refused.empty() ? "" : "\n") + why + ".";
                            });
    } catch (...) {
        // The exception is held rather than left to propagate here, so the refusals gathered so
        // far are still shown and the indices still validated before it leaves.
        failure = std::current_exception();
    }
    if (!refused.empty()) {
        ShowErrorMessage(refused, emkInitialization);
    }
    ValidateIndexSettings();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return true;
}

void FinalizeGlobals(bool skipSave) {
    // The settings and the catalogue are freed however this leaves.
    const ScopeExit freeGlobals([] { FreeGlobals(); });
    // EraseOptions is null when CreateGlobals failed, so nothing is saved then; the scope guard
    // still frees.
    if (skipSave || !EraseOptions) {
        return;
    }
    try {
        EraseOptions->SaveAll();
    } catch (const ERegistryException&) {
        ShowErrorMessage("Error saving configuration to registry", emkApplication);
    }
}

void SetGlobalsCreationHook(std::function<void(const std::string& object)> hook) {
    CreationHook() = std::move(hook);
}

std::string ErrorMessageCaption(TErrorMessageKind kind) {
    switch (kind) {
    case emkFatal:
        return std::string("Fatal") + " error";
    case emkInitialization:
        return std::string("Initialization") + " error";
    case emkApplication:
        break;
    }
    // emkApplication, and any value outside the enum, gets the bare title.
    return ApplicationTitle;
}

void SetErrorMessagePresenter(TErrorMessagePresenter presenter) {
    Presenter() = std::move(presenter);
}

void ShowErrorMessage(const std::string& msg, TErrorMessageKind kind) {
    const std::string caption = ErrorMessageCaption(kind);
    if (Presenter()) {
        Presenter()(caption, msg, kind);
        return;
    }
    std::cerr << caption << ": " << msg << std::endl;
}

void CenterFormOver(const TFormBounds* owner, TFormBounds* form, int screenWidth,
                    int screenHeight) {
    if (owner == nullptr || form == nullptr) {
        return;
    }
    // Only the part of owner left of the screen's right edge counts: an owner at Left 1500 with
    // Width 800 on a 1920 screen gives 420, so a form 300 wide goes to 1500 + 60 = 1560.
    const int visibleWidth = std::min(owner->Width, screenWidth - owner->Left);
    form->Left = owner->Left + (visibleWidth - form->Width) / 2;
    const int visibleHeight = std::min(owner->Height, screenHeight - owner->Top);
    form->Top = owner->Top + (visibleHeight - form->Height) / 2;
    if (form->Left < 0) {
        form->Left = 0;
    }
    if (form->Top < 0) {
        form->Top = 0;
    }
    // The right and bottom clamps run after the left and top ones, so a form wider than the screen
    // ends with a negative Left: width 2000 on 1920 gives -80.
    if (form->Left + form->Width > screenWidth) {
        form->Left = screenWidth - form->Width;
    }
    if (form->Top + form->Height > screenHeight) {
        form->Top = screenHeight - form->Height;
    }
}
