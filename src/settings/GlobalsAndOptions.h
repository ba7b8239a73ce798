// Program-wide state: the four user settings and their persistence, the start-up and
// shut-down of the settings and of the method catalogue, the program's folder, the
// ignore-all-errors flag, error message boxes and the placement of dialogs.
#pragma once

#include "settings/Options.h"

#include <functional>
#include <memory>
#include <string>

// Key names of the program's own settings and of the sibling product's method store,
// all relative to HKEY_CURRENT_USER.
extern const char* const SettingsKey;         // "Software\Quorvane\Quorvane Voidmark"
extern const char* const SettingsSection;     // "Erase Options"
extern const char* const UserMethodsStoreKey; // "Software\Quorvane\Effacio"
extern const char* const UserMethodsSubPath;  // "Erase Options\Wipe Methods"

extern const char* const ApplicationTitle; // "Quorvane Voidmark"
// Shown after the problem of a hive file that cannot be read or is malformed.
extern const char* const DamagedConfigurationAdvice;

// Owns the four options below; all five are null before InitializeGlobals and after
// FinalizeGlobals. The option pointers are never freed on their own.
extern std::unique_ptr<TOptions> EraseOptions;
extern TBoolOption* ShowErrorsOption;         // "ShowErrors", True
extern TIntOption* WipeMethodIndexOption;     // "WipeMethodIndex", 3; 0..catalogue count-1
extern TBoolOption* NoCachingBufferingOption; // "NoCachingBuffering", True
extern TIntOption* WriteBufferSizeOption;     // "WriteBufferSize", 8; 0..10
// "StayMounted", False: a wipe never unmounts its volume, not even to write the free blocks
// the file system keeps from every file through the device (they are named as not reached).
extern TBoolOption* StayMountedOption;

// Write-buffer size in KB for each value 0..10 of "WriteBufferSize".
constexpr int WriteBufferSizeCount = 11;
extern const int WriteBufferSizes[WriteBufferSizeCount];

// Folder of the running program file, ending with "/"; set before main runs.
extern std::string ProgramPath;
// While True every failed disk operation and checksum is ignored without asking.
extern bool IgnoreAllErrors;

// Creates the settings (at their defaults) and the empty catalogue, loads the settings,
// appends the seven standard and then the user-defined methods and validates the two
// index settings.
// False: nothing could be created and nothing exists; the caller shows its fatal
// message and later calls FinalizeGlobals(true).
// A settings value that is not text shows one "Error loading configuration from
// registry" message and start-up goes on. A hive file that is malformed or unreadable
// shows one message naming the file and line (what is sound in it is still used). A user-defined
// method that cannot be read ends the reading of methods: the settings are validated all the same
// and then the ERegistryException is passed on; settings and catalogue are usable, so the caller
// shows e.what() and goes on as after True.
bool InitializeGlobals();
// Saves the settings unless skipSave or they were never created (a failed save shows
// one "Error saving configuration to registry" message), then frees the settings and
// the catalogue, also after a failure.
void FinalizeGlobals(bool skipSave);

// Test seam: called with the name of each object just before InitializeGlobals creates
// it ("EraseOptions", "ShowErrors", "WipeMethodIndex", "NoCachingBuffering",
// "WriteBufferSize", "StayMounted", "WipeMethods"); throwing std::bad_alloc makes creation fail
// there. An empty function removes it.
void SetGlobalsCreationHook(std::function<void(const std::string& object)> hook);

enum TErrorMessageKind { emkFatal, emkInitialization, emkApplication };

// "Fatal error", "Initialization error", or the application title.
std::string ErrorMessageCaption(TErrorMessageKind kind);

// Shows one modal error message (error icon, a single OK button) and returns when it
// is closed. The desktop program shows a message box, the CLI writes to standard error,
// tests record the calls.
using TErrorMessagePresenter =
    std::function<void(const std::string& caption, const std::string& msg, TErrorMessageKind kind)>;
// Installs the presenter; an empty function puts back the default, which writes
// "caption: msg" to standard error.
void SetErrorMessagePresenter(TErrorMessagePresenter presenter);
void ShowErrorMessage(const std::string& msg, TErrorMessageKind kind);

// A form's place and size on the screen, in pixels.
struct TFormBounds {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
};

// Centres form on the part of owner that lies on the screen, then pulls it fully onto
// the screen (its left or top edge goes off screen only when it is larger than the
// screen). Nothing happens when either pointer is null.
void CenterFormOver(const TFormBounds* owner, TFormBounds* form, int screenWidth, int screenHeight);
