/*
 * Turns the messages exchanged by the window and the helper into single JSON lines and back.
 * Encoding visits the message variant, builds an object whose "type" comes first, and dumps it
 * compactly. Decoding checks the line's length and nesting on its raw bytes, parses it while
 * watching for duplicate keys, and reads each field through Fields, which throws Refused on a
 * missing, mistyped, out-of-range or unread field. Decode turns any such throw into an error text.
 * The name tables serve both directions, so a name's position in its table is the enum value on
 * both ends.
 */
#include "session/HelperProtocol.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <stdexcept>

namespace {

using Json = nlohmann::ordered_json;
using namespace helper;

// Texts and names a line may carry; a log line or a report text is far shorter.
constexpr std::size_t MaxText = 16 * 1024;
constexpr std::size_t MaxName = 4096; // a path, a label, a file-system name
// Objects and arrays inside one another: the erasure report is the deepest, at four.
constexpr int MaxDepth = 12;

// Thrown by every decoding check and caught only in Decode, which returns its text as the error.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Nesting of the line's objects and arrays, counted on its bytes before any parse, so a
// line of ten thousand brackets is refused without building anything.
bool TooDeep(std::string_view line) {
    // Brackets inside strings are skipped, and a backslash escapes the next character, so
    // {"a":"[[["} nests one level. Only an opening bracket is checked against MaxDepth, so the
    // thirteenth level refuses at once.
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : line) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > MaxDepth) {
                return true;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

// Reads the fields of one object; every field must be read, so an unknown one is found by
// Done().
class Fields {
public:
    // Keeps a reference to the object, which must outlive the reader. Every nested reader starts
    // with this object check.
    Fields(const Json& object, std::string what) : object_(object), what_(std::move(what)) {
        if (!object_.is_object()) {
            throw Refused(what_ + " is not an object");
        }
    }

    // Marks the key as read, which is what Done later checks. Has does not mark anything.
    const Json& Get(const char* key) {
        const auto it = object_.find(key);
        if (it == object_.end()) {
            throw Refused(what_ + ": field \"" + key + "\" is missing");
        }
        used_.insert(key);
        return *it;
    }
    bool Has(const char* key) const { return object_.contains(key); }

    // max counts bytes, not characters.
    std::string Text(const char* key, std::size_t max = MaxText) {
        const Json& value = Get(key);
        if (!value.is_string()) {
            throw Refused(Where(key) + " is not a string");
        }
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > max) {
            throw Refused(Where(key) + " is longer than " + std::to_string(max) + " bytes");
        }
        return text;
    }
    bool Bool(const char* key) {
        const Json& value = Get(key);
        if (!value.is_boolean()) {
            throw Refused(Where(key) + " is not true or false");
        }
        return value.get<bool>();
    }
    // The library stores a non-negative integer as unsigned and a negative one as signed, so both
    // forms are accepted, while a fraction is refused. For example, 300 for a field limited to
    // 0..255 is out of range.
    std::int64_t Int(const char* key, std::int64_t min, std::int64_t max) {
        const Json& value = Get(key);
        std::int64_t n = 0;
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw Refused(Where(key) + " is out of range");
            }
            n = static_cast<std::int64_t>(u);
        } else if (value.is_number_integer()) {
            n = value.get<std::int64_t>();
        } else {
            throw Refused(Where(key) + " is not an integer");
        }
        if (n < min || n > max) {
            throw Refused(Where(key) + " is out of range");
        }
        return n;
    }
    // Refuses negative numbers and fractions alike.
    std::uint64_t Unsigned(const char* key) {
        const Json& value = Get(key);
        if (!value.is_number_unsigned()) {
            throw Refused(Where(key) + " is not a non-negative integer");
        }
        return value.get<std::uint64_t>();
    }
    // One of the names, as its index.
    int Choice(const char* key, std::initializer_list<const char*> names) {
        // Names are at most 64 bytes. Callers cast the returned position to an enum, so each list
        // is given in that enum's order.
        const std::string text = Text(key, 64);
        int i = 0;
        for (const char* name : names) {
            if (text == name) {
                return i;
            }
            ++i;
        }
        throw Refused(Where(key) + " \"" + text + "\" is not known");
    }
    std::vector<std::string> Texts(const char* key, std::size_t maxItems,
                                   std::size_t maxText = MaxText) {
        const Json& value = Get(key);
        // The whole list is refused if it is not an array or holds more than maxItems entries;
        // each item must be a string of at most maxText bytes.
        if (!value.is_array() || value.size() > maxItems) {
            throw Refused(Where(key) + " is not a list of at most " + std::to_string(maxItems) +
                          " texts");
        }
        std::vector<std::string> texts;
        for (const Json& item : value) {
            if (!item.is_string() || item.get_ref<const std::string&>().size() > maxText) {
                throw Refused(Where(key) + " holds something that is not a text");
            }
            texts.push_back(item.get<std::string>());
        }
        return texts;
    }

    // Called once every field has been read. Any key that was never passed to Get refuses the
    // object.
    void Done() const {
        for (const auto& [key, value] : object_.items()) {
            if (!used_.count(key)) {
                throw Refused(what_ + ": field \"" + key + "\" is not known");
            }
        }
    }

private:
    std::string Where(const char* key) const { return what_ + ": \"" + key + "\""; }

    const Json& object_;
    std::string what_;
    std::set<std::string> used_;
};

// A name's position is the enum value: encoding indexes these tables with the cast value, and
// decoding casts Choice's position back to the enum.
const char* const TaskNames[] = {"secure-format", "wipe-free-space", "recover"};
const char* const DecisionNames[] = {"retry", "ignore", "skip", "abort"};
const char* const LineKindNames[] = {"log", "checking", "append", "note"};
const char* const WipeNames[] = {"completed", "failed", "interrupted", "volume-lost", "not-run"};
// VolumeFormatter::Stage, in its order.
const char* const StageNames[] = {"unmounting", "writing-zeros", "creating-file-system",
                                  "mounting"};

// Two uppercase digits per byte, high half first: byte 0x5A becomes "5A".
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Accepts both letter cases, so "5a" and "5A" both give byte 0x5A. An odd length or any other
// character refuses.
std::string Unhex(const std::string& text, const std::string& where) {
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        throw Refused(where + " is not hexadecimal");
    };
    if (text.size() % 2 != 0) {
        throw Refused(where + " has an odd number of digits");
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
    }
    return bytes;
}

// --- Encoding -------------------------------------------------------------------------

Json VolumeJson(const VolumeIdentity& v) {
    // These keys are exactly the ones ReadVolume reads; since Done refuses extra keys and Get
    // refuses missing ones, both sides must change together.
    return {{"letter", std::string(1, v.letter)},
            {"mountPoint", v.mountPoint},
            {"device", static_cast<std::uint64_t>(v.device)},
            {"blockDevice", v.blockDevice},
            {"diskSequence", v.diskSequence},
            {"uuid", v.uuid},
            {"devicePath", v.devicePath},
            {"label", v.label},
            {"fileSystem", v.fileSystem},
            {"model", v.model},
            {"sizeBytes", v.sizeBytes}};
}

// Exactly one shape per kind, plus "verify", matching what ReadPass reads back for each kind.
Json PassJson(const TWipePass& pass) {
    Json j;
    switch (pass.Kind) {
    case pkConstant:
        j = {{"kind", "constant"}, {"value", pass.Value}};
        break;
    case pkPattern:
        j = {{"kind", "pattern"}, {"pattern", Hex(pass.Pattern)}};
        break;
    case pkRandom:
        j = {{"kind", "random"}, {"low", pass.RandomLow}, {"high", pass.RandomHigh}};
        break;
    }
    j["verify"] = pass.Verify;
    return j;
}

// win32ErrorMessage travels under "systemMessage", and ReadReport maps it back.
Json ReportJson(const ErrorReport& r) {
    return {{"caption", r.caption},
            {"action", r.action},
            {"errorMessage", r.errorMessage},
            {"systemMessage", r.win32ErrorMessage},
            {"advice", r.advice},
            {"repeat", r.repeat}};
}

Json InspectionJson(const FormatInspection& i) {
    return {{"refused", i.refused},
            {"sizeBytes", i.sizeBytes},
            {"fileSystem", i.fileSystem},
            {"label", i.label},
            {"fileSystems", i.fileSystems}};
}

// ordered_json keeps insertion order, so "type" comes first in every line, followed by the fields
// in the order given.
Json Typed(const char* type, Json fields = Json::object()) {
    Json j = {{"type", type}};
    for (auto& [key, value] : fields.items()) {
        j[key] = value;
    }
    return j;
}

struct EncodeToHelper {
    Json operator()(const Start& s) const {
        Json passes = Json::array();
        for (const TWipePass& pass : s.method.passes) {
            passes.push_back(PassJson(pass));
        }
        return Typed("start", {{"protocol", s.protocol},
                               {"task", TaskNames[static_cast<int>(s.task)]},
                               {"volume", VolumeJson(s.volume)},
                               {"driveText", s.driveText},
                               {"method", {{"name", s.method.name}, {"passes", passes}}},
                               {"bufferBytes", s.bufferBytes},
                               {"directWrites", s.directWrites},
                               {"showErrors", s.showErrors},
                               {"stayMounted", s.stayMounted}});
    }
    Json operator()(const Answer& a) const {
        // The mask keeps the index inside the four names.
        return Typed("answer",
                     {{"decision", DecisionNames[a.decision & 3]}, {"ignoreAll", a.ignoreAll}});
    }
    Json operator()(const FormatRun& f) const {
        return Typed("format", {{"full", f.full},
                                {"fileSystem", f.fileSystem},
                                {"label", f.label ? Json(*f.label) : Json(nullptr)}});
    }
    Json operator()(const FormatStop&) const { return Typed("format-stop"); }
    Json operator()(const FormatStepEnd& e) const {
        return Typed("format-step-end", {{"accepted", e.accepted}});
    }
    Json operator()(const Stop&) const { return Typed("stop"); }
    Json operator()(const Ack&) const { return Typed("ack"); }
};

struct EncodeToWindow {
    Json operator()(const Hello& h) const { return Typed("hello", {{"protocol", h.protocol}}); }
    Json operator()(const LogLine& l) const {
        return Typed("line", {{"kind", LineKindNames[static_cast<int>(l.kind)]}, {"text", l.text}});
    }
    Json operator()(const Progress& p) const {
        return Typed("progress", {{"done", p.done}, {"total", p.total}, {"stage", p.stage}});
    }
    Json operator()(const Problem& p) const { return Typed("problem", {{"text", p.text}}); }
    Json operator()(const WipePage& w) const {
        return Typed("wipe-page", {{"heading", w.heading}, {"note", w.note}});
    }
    Json operator()(const WipeOutcomeShown& w) const {
        return Typed("wipe-outcome",
                     {{"text", w.text}, {"stopped", w.stopped}, {"detail", w.detail}});
    }
    Json operator()(const Closing& c) const {
        return Typed("closing", {{"success", c.success}, {"text", c.text}});
    }
    Json operator()(const Question& q) const {
        return Typed("question",
                     {{"kind", q.crc ? "crc" : "io"}, {"report", ReportJson(q.report)}});
    }
    Json operator()(const FormatStepShown& f) const {
        const FormatStepRequest& r = f.request;
        return Typed("format-step", {{"volume", VolumeJson(r.volume)},
                                     {"full", r.full},
                                     {"caption", r.caption},
                                     {"step", r.step},
                                     {"advice", r.advice},
                                     {"button", r.button},
                                     {"inspection", InspectionJson(f.inspection)}});
    }
    Json operator()(const FormatProgress& p) const {
        return Typed("format-progress", {{"done", p.done}, {"total", p.total}});
    }
    Json operator()(const FormatStageShown& s) const {
        return Typed("format-stage", {{"stage", StageNames[static_cast<int>(s.stage)]}});
    }
    Json operator()(const FormatDone& d) const {
        return Typed("format-done", {{"result", d.result},
                                     {"errorText", d.errorText},
                                     {"full", d.full ? Json(*d.full) : Json(nullptr)},
                                     {"inspection", InspectionJson(d.inspection)}});
    }
    Json operator()(const End& e) const {
        // A report text that does not parse, or is not an object, is sent as null, so the end
        // message itself is still sent. Parsing with exceptions off yields a discarded value
        // instead of throwing.
        Json report = nullptr;
        if (!e.reportJson.empty()) {
            report = Json::parse(e.reportJson, nullptr, false);
            if (report.is_discarded() || !report.is_object()) {
                report = nullptr;
            }
        }
        return Typed("end", {{"success", e.success},
                             {"interrupted", e.interrupted},
                             {"refused", e.refused},
                             {"stepsRun", e.stepsRun},
                             {"wipe", WipeNames[static_cast<int>(e.wipe)]},
                             {"firstFailure", e.firstFailure},
                             {"report", report},
                             {"lines", e.lines}});
    }
    Json operator()(const ProtocolError& e) const { return Typed("error", {{"text", e.text}}); }
};

// An indent of -1 dumps compactly, and control characters inside strings are escaped, so one
// message is always one line.
std::string Line(const Json& j) {
    // Invalid UTF-8 from a volume's label is replaced, never a reason to lose the line.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// --- Decoding -------------------------------------------------------------------------

VolumeIdentity ReadVolume(Fields& parent, const char* key) {
    // letter is read with a limit of one byte and then checked to be A to Z. An empty mountPoint
    // is allowed; any other must start with '/'.
    Fields f(parent.Get(key), key);
    VolumeIdentity v;
    const std::string letter = f.Text("letter", 1);
    if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') {
        throw Refused("volume: \"letter\" is not one of A to Z");
    }
    v.letter = letter[0];
    v.mountPoint = f.Text("mountPoint", MaxName);
    if (!v.mountPoint.empty() && v.mountPoint[0] != '/') {
        throw Refused("volume: \"mountPoint\" is not an absolute path");
    }
    v.device = static_cast<dev_t>(f.Unsigned("device"));
    v.blockDevice = f.Bool("blockDevice");
    v.diskSequence = f.Unsigned("diskSequence");
    v.uuid = f.Text("uuid", 128);
    v.devicePath = f.Text("devicePath", MaxName);
    v.label = f.Text("label", MaxName);
    v.fileSystem = f.Text("fileSystem", 64);
    v.model = f.Text("model", MaxName);
    v.sizeBytes = f.Unsigned("sizeBytes");
    f.Done();
    return v;
}

TWipePass ReadPass(const Json& j, int index) {
    // Pass numbers in messages count from 1.
    const std::string where = "pass " + std::to_string(index + 1);
    Fields f(j, where);
    TWipePass pass;
    // 0 is constant, 1 is pattern, and anything else is random.
    switch (f.Choice("kind", {"constant", "pattern", "random"})) {
    case 0:
        pass.SetConstant(static_cast<std::uint8_t>(f.Int("value", 0, 255)));
        break;
    case 1: {
        // Up to twice MaxPatternBytes hex digits, so the pattern itself is at most MaxPatternBytes
        // bytes.
        const std::string bytes = Unhex(f.Text("pattern", 2 * MaxPatternBytes), where);
        if (bytes.empty() || bytes[0] == '\0') {
            throw Refused(where + ": the pattern is empty");
        }
        pass.SetPattern(bytes);
        break;
    }
    default: {
        const auto low = static_cast<std::uint8_t>(f.Int("low", 0, 255));
        const auto high = static_cast<std::uint8_t>(f.Int("high", 0, 255));
        pass.SetRandomRange(low, high);
        break;
    }
    }
    pass.Verify = f.Bool("verify");
    f.Done();
    return pass;
}

// bytes & (bytes - 1) is 0 only for a power of two: 65536 passes, 3000 fails.
bool ValidBufferSize(std::int64_t bytes) {
    // The sizes the settings offer: 1 KiB to 1 MiB, powers of two.
    return bytes >= 1024 && bytes <= 1024 * 1024 && (bytes & (bytes - 1)) == 0;
}

ToHelper ReadToHelper(const std::string& type, Fields& f) {
    if (type == "start") {
        Start s;
        // The range only bounds the cast; the value must then equal ProtocolVersion exactly.
        s.protocol = static_cast<int>(f.Int("protocol", 0, 1000));
        if (s.protocol != ProtocolVersion) {
            throw Refused("start: protocol " + std::to_string(s.protocol) +
                          " is not this helper's (" + std::to_string(ProtocolVersion) + ")");
        }
        s.task = static_cast<Task>(f.Choice("task", {TaskNames[0], TaskNames[1], TaskNames[2]}));
        s.volume = ReadVolume(f, "volume");
        s.driveText = f.Text("driveText", MaxName);
        {
            Fields m(f.Get("method"), "method");
            s.method.name = m.Text("name", 256);
            const Json& passes = m.Get("passes");
            // At least one pass and at most MaxPasses. Each pass is read with its position, which
            // is used in refusal texts.
            if (!passes.is_array() || passes.empty() ||
                passes.size() > static_cast<std::size_t>(MaxPasses)) {
                throw Refused("method: \"passes\" is not a list of 1 to " +
                              std::to_string(MaxPasses) + " passes");
            }
            for (std::size_t i = 0; i < passes.size(); ++i) {
                s.method.passes.push_back(ReadPass(passes[i], static_cast<int>(i)));
            }
            m.Done();
        }
        // The upper bound makes the later cast to int safe, and ValidBufferSize then narrows it to
        // the sizes offered.
        const std::int64_t buffer = f.Int("bufferBytes", 0, 1 << 30);
        if (!ValidBufferSize(buffer)) {
            throw Refused("start: \"bufferBytes\" is not a buffer size the settings offer");
        }
        s.bufferBytes = static_cast<int>(buffer);
        s.directWrites = f.Bool("directWrites");
        s.showErrors = f.Bool("showErrors");
        s.stayMounted = f.Bool("stayMounted");
        return s;
    }
    if (type == "answer") {
        Answer a;
        a.decision = static_cast<TErrorHandlingDecision>(f.Choice(
            "decision", {DecisionNames[0], DecisionNames[1], DecisionNames[2], DecisionNames[3]}));
        a.ignoreAll = f.Bool("ignoreAll");
        return a;
    }
    if (type == "format") {
        FormatRun r;
        r.full = f.Bool("full");
        r.fileSystem = f.Text("fileSystem", 64);
        // Get marks "label" as read even when it is null, so a null label still passes Done. Text
        // reads it again with a limit of 256 bytes.
        if (const Json& label = f.Get("label"); !label.is_null()) {
            r.label = f.Text("label", 256);
        }
        return r;
    }
    if (type == "format-stop") {
        return FormatStop{};
    }
    if (type == "format-step-end") {
        return FormatStepEnd{f.Bool("accepted")};
    }
    if (type == "stop") {
        return Stop{};
    }
    if (type == "ack") {
        return Ack{};
    }
    throw Refused("unknown message type \"" + type + "\"");
}

ErrorReport ReadReport(Fields& parent) {
    Fields f(parent.Get("report"), "report");
    ErrorReport r;
    r.caption = f.Text("caption");
    r.action = f.Text("action");
    r.errorMessage = f.Text("errorMessage");
    r.win32ErrorMessage = f.Text("systemMessage");
    r.advice = f.Text("advice");
    // The upper bound makes the cast to int safe.
    r.repeat = static_cast<int>(f.Int("repeat", 0, std::numeric_limits<int>::max()));
    f.Done();
    return r;
}

FormatInspection ReadInspection(Fields& parent) {
    Fields f(parent.Get("inspection"), "inspection");
    FormatInspection i;
    i.refused = f.Text("refused");
    i.sizeBytes = f.Unsigned("sizeBytes");
    i.fileSystem = f.Text("fileSystem", 64);
    i.label = f.Text("label", MaxName);
    i.fileSystems = f.Texts("fileSystems", 64, 64);
    f.Done();
    return i;
}

ToWindow ReadToWindow(const std::string& type, Fields& f) {
    if (type == "hello") {
        return Hello{static_cast<int>(f.Int("protocol", 0, 1000))};
    }
    if (type == "line") {
        LogLine l;
        l.kind = static_cast<LineKind>(f.Choice(
            "kind", {LineKindNames[0], LineKindNames[1], LineKindNames[2], LineKindNames[3]}));
        l.text = f.Text("text");
        return l;
    }
    if (type == "progress") {
        Progress p;
        p.done = f.Int("done", 0, std::numeric_limits<std::int64_t>::max());
        p.total = f.Int("total", 0, std::numeric_limits<std::int64_t>::max());
        p.stage = f.Text("stage", 256);
        return p;
    }
    if (type == "problem") {
        return Problem{f.Text("text")};
    }
    if (type == "wipe-page") {
        WipePage w;
        w.heading = f.Text("heading");
        w.note = f.Text("note");
        return w;
    }
    if (type == "wipe-outcome") {
        WipeOutcomeShown w;
        w.text = f.Text("text");
        w.stopped = f.Bool("stopped");
        w.detail = f.Text("detail");
        return w;
    }
    if (type == "closing") {
        Closing c;
        c.success = f.Bool("success");
        c.text = f.Text("text", 1024 * 1024);
        return c;
    }
    if (type == "question") {
        Question q;
        // "io" maps to false and "crc" to true, matching the encoder.
        q.crc = f.Choice("kind", {"io", "crc"}) == 1;
        q.report = ReadReport(f);
        return q;
    }
    if (type == "format-step") {
        FormatStepShown s;
        s.request.volume = ReadVolume(f, "volume");
        s.request.full = f.Bool("full");
        s.request.caption = f.Text("caption");
        s.request.step = f.Text("step");
        s.request.advice = f.Text("advice");
        s.request.button = f.Text("button");
        s.inspection = ReadInspection(f);
        return s;
    }
    if (type == "format-progress") {
        FormatProgress p;
        p.done = f.Unsigned("done");
        p.total = f.Unsigned("total");
        return p;
    }
    if (type == "format-stage") {
        FormatStageShown s;
        s.stage = static_cast<VolumeFormatter::Stage>(
            f.Choice("stage", {StageNames[0], StageNames[1], StageNames[2], StageNames[3]}));
        return s;
    }
    if (type == "format-done") {
        FormatDone d;
        d.result = static_cast<LONG>(f.Int("result", -3, std::numeric_limits<LONG>::max()));
        d.errorText = f.Text("errorText");
        // Null means no value, so d.full stays empty.
        if (const Json& full = f.Get("full"); !full.is_null()) {
            d.full = f.Bool("full");
        }
        d.inspection = ReadInspection(f);
        return d;
    }
    if (type == "end") {
        End e;
        e.success = f.Bool("success");
        e.interrupted = f.Bool("interrupted");
        e.refused = f.Bool("refused");
        e.stepsRun = static_cast<int>(f.Int("stepsRun", 0, 3));
        e.wipe = static_cast<EndWipe>(f.Choice(
            "wipe", {WipeNames[0], WipeNames[1], WipeNames[2], WipeNames[3], WipeNames[4]}));
        e.firstFailure = f.Text("firstFailure");
        // An object is kept as indented text, null leaves the text empty, and any other value
        // refuses.
        if (const Json& report = f.Get("report"); report.is_object()) {
            e.reportJson = report.dump(2, ' ', false, Json::error_handler_t::replace);
        } else if (!report.is_null()) {
            throw Refused("end: \"report\" is not an object");
        }
        e.lines = f.Texts("lines", 10000);
        return e;
    }
    if (type == "error") {
        return ProtocolError{f.Text("text")};
    }
    throw Refused("unknown message type \"" + type + "\"");
}

template <typename Message, typename Reader>
tl::expected<Message, std::string> Decode(std::string_view line, std::size_t maxLine, Reader read) {
    // Cheap checks on the raw bytes come before any parsing: first the length, then the nesting.
    if (line.size() > maxLine) {
        return tl::make_unexpected("the line is longer than " + std::to_string(maxLine) + " bytes");
    }
    if (TooDeep(line)) {
        return tl::make_unexpected("the line nests more than " + std::to_string(MaxDepth) +
                                   " levels");
    }
    // A field named twice in one object would let the two ends read different values.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    // One key set per open object, kept as a stack. A key that the innermost set already holds
    // marks a duplicate. So {"a":1,"b":{"a":2}} is accepted, but {"a":1,"a":2} is not. Returning
    // true keeps every parsed value.
    const Json::parser_callback_t noteKeys = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            keys.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!keys.empty()) {
                keys.pop_back();
            }
            break;
        case Json::parse_event_t::key:
            if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
                duplicate = true;
            }
            break;
        default:
            break;
        }
        return true;
    };
    // With exceptions off, JSON that cannot be parsed comes back as a discarded value.
    const Json j = Json::parse(line.begin(), line.end(), noteKeys, false);
    if (j.is_discarded()) {
        return tl::make_unexpected(std::string("the line is not JSON"));
    }
    if (duplicate) {
        return tl::make_unexpected(std::string("the line names a field twice"));
    }
    try {
        Fields f(j, "the line");
        // Done on the top-level reader also refuses unknown keys on messages that read no fields
        // of their own.
        const std::string type = f.Text("type", 64);
        Message message = read(type, f);
        f.Done();
        return message;
    } catch (const Refused& e) {
        return tl::make_unexpected(std::string(e.what()));
    } catch (const Json::exception& e) {
        return tl::make_unexpected(std::string("the line cannot be read: ") + e.what());
    }
}

} // namespace

std::string HelperProtocol::Encode(const ToHelper& message) {
    // std::visit picks the visitor overload for the variant's current alternative.
    return Line(std::visit(EncodeToHelper{}, message));
}

std::string HelperProtocol::Encode(const ToWindow& message) {
    return Line(std::visit(EncodeToWindow{}, message));
}

tl::expected<ToHelper, std::string> HelperProtocol::DecodeToHelper(std::string_view line) {
    // Each direction has its own line limit.
    return Decode<ToHelper>(line, MaxLineToHelper, ReadToHelper);
}

tl::expected<ToWindow, std::string> HelperProtocol::DecodeToWindow(std::string_view line) {
    return Decode<ToWindow>(line, MaxLineToWindow, ReadToWindow);
}

const char* HelperProtocol::TypeName(const ToHelper& message) {
    static const char* const names[] = {"start",           "answer", "format", "format-stop",
                                        "format-step-end", "stop",   "ack"};
    // Names are looked up by the variant's index, so their order is the order of the variant's
    // alternatives.
    return names[message.index()];
}

const char* HelperProtocol::TypeName(const ToWindow& message) {
    static const char* const names[] = {
        "hello",        "line",        "progress", "problem",     "wipe-page",
        "wipe-outcome", "closing",     "question", "format-step", "format-progress",
        "format-stage", "format-done", "end",      "error"};
    return names[message.index()];
}
