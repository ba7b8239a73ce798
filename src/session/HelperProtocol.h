// The line protocol between the desktop window (running as the user) and voidmark-helper
// (running as root): one JSON object per line, each with a "type". The window sends the
// start request, the answers to questions, the format dialog's commands and stop; the helper
// sends the session's view events, its questions, the format step and the end of the run.
// One codec for both ends. Decoding is strict: a line that is too long, is not one JSON
// object, has an unknown type, a field missing, an unknown field, a value of the wrong kind
// or out of range is refused with a reason, and nothing is decoded from it.
#pragma once

#include "engine/EraseErrors.h"
#include "platform/drives/VolumeIdentity.h"
#include "platform/volume/ShellFormat.h"
#include "platform/win32/Win32Types.h"
#include "session/FormatStep.h"
#include "session/QuestionAsker.h"
#include "wipers/Wipers.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace helper {

// Both ends must speak the same version; the helper says its own first.
inline constexpr int ProtocolVersion = 2;
// The longest line the helper reads (the window's lines are short; the longest is a start
// request with a method of many passes) and the longest the window reads (the end of the
// run carries the erasure report, which lists every failure).
inline constexpr std::size_t MaxLineToHelper = 64 * 1024;
inline constexpr std::size_t MaxLineToWindow = 8 * 1024 * 1024;
// Limits of what a start request may carry.
inline constexpr int MaxPasses = 100;
inline constexpr std::size_t MaxPatternBytes = 64;

// --- Window -> helper -----------------------------------------------------------------

enum class Task {
    SecureFormat, // the three steps on the confirmed volume
    WipeFreeSpace,
    Recover, // only the clean-up of what killed runs left behind
};

// The wipe method as the window's catalogue holds it: the helper does not read the user's
// settings, so the passes travel with the request.
struct MethodSpec {
    std::string name;
    std::vector<TWipePass> passes;
};

struct Start {
    int protocol = ProtocolVersion;
    Task task = Task::SecureFormat;
    VolumeIdentity volume; // as the user confirmed it
    std::string driveText; // the display name every message of the run uses
    MethodSpec method;
    int bufferBytes = 256 * 1024;
    bool directWrites = true;
    bool showErrors = true;
    bool stayMounted = false;
};
struct Answer {
    TErrorHandlingDecision decision = ehAbort;
    bool ignoreAll = false;
};
// Start in the format dialog: the user's choices.
struct FormatRun {
    bool full = false;
    std::string fileSystem; // empty: the one on the device now
    std::optional<std::string> label;
};
struct FormatStop {};
// The format step's dialog was closed: accepted when its format button ran the format
// dialog, not when it was cancelled. The step's result is what the helper formatted.
struct FormatStepEnd {
    bool accepted = false;
};
struct Stop {};
// A message box the helper waits for (a problem, the closing message) was closed.
struct Ack {};

using ToHelper = std::variant<Start, Answer, FormatRun, FormatStop, FormatStepEnd, Stop, Ack>;

// --- Helper -> window -----------------------------------------------------------------

struct Hello {
    int protocol = ProtocolVersion;
};
enum class LineKind { Log, Checking, Append, Note };
struct LogLine {
    LineKind kind = LineKind::Log;
    std::string text;
};
struct Progress {
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::string stage;
};
// Waits for Ack.
struct Problem {
    std::string text;
};
struct WipePage {
    std::string heading;
    std::string note;
};
struct WipeOutcomeShown {
    std::string text;
    bool stopped = false;
    std::string detail;
};
// Waits for Ack.
struct Closing {
    bool success = false;
    std::string text;
};
// Waits for Answer.
struct Question {
    bool crc = false; // a checksum mismatch (never Skip), else a failed file operation
    ErrorReport report;
};
// What the helper found when it looked at the volume for the format dialog.
struct FormatInspection {
    std::string refused; // why the volume may not be formatted; empty: it may
    std::uint64_t sizeBytes = 0;
    std::string fileSystem;
    std::string label;
    std::vector<std::string> fileSystems; // that can be made here
};
// Waits for FormatRun ... FormatStepEnd.
struct FormatStepShown {
    FormatStepRequest request;
    FormatInspection inspection;
};
struct FormatProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
// The format entered a stage: while mkfs runs nothing can stop it, and the dialog says so.
struct FormatStageShown {
    VolumeFormatter::Stage stage = VolumeFormatter::Stage::Unmounting;
};
struct FormatDone {
    LONG result = SHFMT_CANCEL;
    std::string errorText;
    std::optional<bool> full; // of a format that succeeded
    FormatInspection inspection;
};
enum class EndWipe { Completed, Failed, Interrupted, VolumeLost, NotRun };
struct End {
    bool success = false;
    bool interrupted = false;
    bool refused = false;
    int stepsRun = 0;
    EndWipe wipe = EndWipe::NotRun;
    std::string firstFailure;
    std::string reportJson;         // the erasure report; empty when nothing was wiped
    std::vector<std::string> lines; // what the clean-up of leftovers did
};
// A line the helper refused; it did nothing for it.
struct ProtocolError {
    std::string text;
};

using ToWindow =
    std::variant<Hello, LogLine, Progress, Problem, WipePage, WipeOutcomeShown, Closing, Question,
                 FormatStepShown, FormatProgress, FormatStageShown, FormatDone, End, ProtocolError>;

} // namespace helper

class HelperProtocol {
public:
    // One line, without its newline.
    static std::string Encode(const helper::ToHelper& message);
    static std::string Encode(const helper::ToWindow& message);
    // A line as the helper reads it (the window's messages only).
    static tl::expected<helper::ToHelper, std::string> DecodeToHelper(std::string_view line);
    // A line as the window reads it (the helper's messages only).
    static tl::expected<helper::ToWindow, std::string> DecodeToWindow(std::string_view line);
    // The message's type as the line names it ("start", "answer" ...), for errors.
    static const char* TypeName(const helper::ToHelper& message);
    static const char* TypeName(const helper::ToWindow& message);
};
