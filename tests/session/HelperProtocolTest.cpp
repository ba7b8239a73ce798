// The helper protocol: every message survives the codec; bad lines (malformed, too long,
// unknown, out of order, a random mutation of a good one) get an error and start nothing;
// the helper's session answers questions and format steps only as the protocol allows.
#include "session/HelperProtocol.h"
#include "session/HelperSession.h"

#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <random>

using namespace helper;

namespace {

// Lines in from a script; the end of the script is the end of the input.
class ScriptChannel : public ILineChannel {
public:
    // Lines in are taken from the front; every line written is kept in order in out.
    std::deque<std::string> in;
    std::vector<std::string> out;

    // The end of the script is the end of the input.
    Read ReadLine(std::string& line, int) override {
        if (in.empty()) {
            return Read::End;
        }
        line = std::move(in.front());
        in.pop_front();
        if (line.size() > MaxLineToHelper) {
            return Read::TooLong;
        }
        return Read::Line;
    }
    // Writing never fails.
    bool WriteLine(const std::string& line) override {
        out.push_back(line);
        return true;
    }
    // Each line written must decode as a message to the window; a line that does not fails the
    // test and is left out.
    std::vector<ToWindow> Sent() const {
        std::vector<ToWindow> messages;
        for (const std::string& line : out) {
            auto m = HelperProtocol::DecodeToWindow(line);
            EXPECT_TRUE(m) << line << ": " << m.error();
            if (m) {
                messages.push_back(*m);
            }
        }
        return messages;
    }
    // Counts the protocol errors among the messages sent.
    int Errors() const {
        int n = 0;
        for (const ToWindow& m : Sent()) {
            n += std::holds_alternative<ProtocolError>(m);
        }
        return n;
    }
};

// A helper session whose request does nothing but count, or run a scripted body.
class RecordingSession : public HelperSession {
public:
    explicit RecordingSession(ScriptChannel& channel) : HelperSession(channel, nullptr) {}
    int acts = 0;
    // Without a body, Act returns a default End.
    std::function<End(RecordingSession&)> body;

protected:
    // acts counts each call, so a test sees whether any start was acted on.
    End Act(const Start&) override {
        ++acts;
        return body ? body(*this) : End{};
    }
};

// Every field is set, so the round trip checks each one. 0x0701 is 1793, the device number the
// mutations below search for.
VolumeIdentity SomeVolume() {
    VolumeIdentity v;
    v.letter = 'V';
    v.mountPoint = "/mnt/secrets";
    v.device = 0x0701;
    v.blockDevice = true;
    v.diskSequence = 42;
    v.uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    v.devicePath = "/dev/loop1";
    v.label = "SECRETS";
    v.fileSystem = "ext4";
    v.sizeBytes = 48ull << 20;
    return v;
}

// Three passes of three kinds: a verified constant, a two-byte pattern and a random range.
Start SomeStart() {
    Start s;
    s.volume = SomeVolume();
    s.driveText = "SECRETS (V:)";
    s.method.name = "Three passes";
    TWipePass zero, pattern, random;
    zero.SetConstant(0);
    zero.Verify = true;
    // Bytes 0x27 and 0xFF, encoded as the hex text "27FF" that the bad-line cases edit.
    pattern.SetPattern("\x27\xFF");
    random.SetRandomRange(0, 255);
    s.method.passes = {zero, pattern, random};
    return s;
}

std::string StartLine() {
    return HelperProtocol::Encode(ToHelper{SomeStart()});
}

} // namespace

TEST(HelperProtocol, EveryMessageSurvivesTheCodec) {
    const Start start = SomeStart();
    const auto decoded = HelperProtocol::DecodeToHelper(StartLine());
    ASSERT_TRUE(decoded) << decoded.error();
    const Start& s = std::get<Start>(*decoded);
    EXPECT_EQ(s.volume.mountPoint, start.volume.mountPoint);
    EXPECT_EQ(s.volume.device, start.volume.device);
    EXPECT_EQ(s.volume.diskSequence, 42u);
    EXPECT_EQ(s.volume.uuid, start.volume.uuid);
    EXPECT_TRUE(SameVolume(s.volume, start.volume));
    ASSERT_EQ(s.method.passes.size(), 3u);
    EXPECT_TRUE(s.method.passes[0].Verify);
    EXPECT_EQ(s.method.passes[1].Kind, pkPattern);
    EXPECT_EQ(s.method.passes[1].Pattern, "\x27\xFF");
    EXPECT_EQ(s.method.passes[2].RandomHigh, 255);

    // One of each message to the helper other than Start, with a format both with a label and
    // without.
    const std::vector<ToHelper> toHelper = {Answer{ehSkip, true},
                                            FormatRun{true, "ext4", std::string("NEW")},
                                            FormatRun{false, "", std::nullopt},
                                            FormatStop{},
                                            FormatStepEnd{true},
                                            Stop{},
                                            Ack{}};
    for (const ToHelper& m : toHelper) {
        const std::string line = HelperProtocol::Encode(m);
        const auto back = HelperProtocol::DecodeToHelper(line);
        ASSERT_TRUE(back) << line << ": " << back.error();
        // The same alternative comes back, and encoding it again gives the same line, so nothing
        // is lost or reordered.
        EXPECT_EQ(back->index(), m.index());
        EXPECT_EQ(HelperProtocol::Encode(*back), line);
    }

    ErrorReport report{
        "Error", "while wiping", "Error writing to file", "Input/output error", "Retry or skip.",
        3};
    FormatStepShown step;
    step.request.volume = SomeVolume();
    step.request.full = true;
    step.request.step = "STEP 1:";
    step.inspection.fileSystems = {"ext4", "vfat"};
    End end;
    end.stepsRun = 3;
    end.wipe = EndWipe::Completed;
    // The report is JSON carried as a string inside the JSON line, so its quotes must survive
    // escaping.
    end.reportJson = R"({"outcome":"completed","passes":[{"number":1}]})";
    end.lines = {"deleted D:\\0A1B2C3D.TMP"};
    // One of each message to the window, with format stages of two kinds.
    const std::vector<ToWindow> toWindow = {
        Hello{},
        LogLine{LineKind::Checking, "Checking pass 1"},
        Progress{5, 10, "pass 1 of 3"},
        Problem{"no"},
        WipePage{"Destroying", "note"},
        WipeOutcomeShown{"Wiping completed.", false, ""},
        Closing{true, "done\r\rline"},
        Question{true, report},
        step,
        FormatProgress{1, 2},
        FormatStageShown{VolumeFormatter::Stage::CreatingFileSystem},
        FormatStageShown{VolumeFormatter::Stage::Mounting},
        FormatDone{SHFMT_ERROR, "mkfs failed", true, {}},
        end,
        ProtocolError{"bad"}};
    for (const ToWindow& m : toWindow) {
        const std::string line = HelperProtocol::Encode(m);
        // The channel is line-based, so no encoding may hold a newline, not even from text with
        // carriage returns.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        const auto back = HelperProtocol::DecodeToWindow(line);
        ASSERT_TRUE(back) << line << ": " << back.error();
        EXPECT_EQ(back->index(), m.index());
        EXPECT_EQ(HelperProtocol::Encode(*back), line);
    }
    // Nothing of one direction is read as the other's.
    EXPECT_FALSE(HelperProtocol::DecodeToHelper(HelperProtocol::Encode(ToWindow{Hello{}})));
    EXPECT_FALSE(HelperProtocol::DecodeToWindow(HelperProtocol::Encode(ToHelper{Stop{}})));
}

TEST(HelperProtocol, BadLinesAreRefusedWithAReason) {
    std::string start = StartLine();
    // Returns the start line with the first occurrence replaced. If the text is not found, the
    // EXPECT fails and the line is returned unchanged.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = start;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string line;
    };
    // Each line breaks one rule: its syntax, its shape, a field's type or range, its direction, or
    // the Start's content.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not JSON", "stop"},
        {"truncated", start.substr(0, start.size() / 2)},
        {"two objects", R"({"type":"stop"}{"type":"stop"})"},
        {"an array", R"([{"type":"stop"}])"},
        {"a string", R"("stop")"},
        {"no type", R"({"decision":"retry","ignoreAll":false})"},
        {"type not a string", R"({"type":7})"},
        {"unknown type", R"({"type":"format-disk","device":"/dev/sda"})"},
        {"a helper's message", R"({"type":"hello","protocol":1})"},
        {"unknown field", R"({"type":"stop","now":true})"},
        {"missing field", R"({"type":"answer","decision":"retry"})"},
        {"unknown decision", R"({"type":"answer","decision":"format","ignoreAll":false})"},
        {"bool as string", R"({"type":"answer","decision":"retry","ignoreAll":"yes"})"},
        {"deep nesting", std::string(5000, '[') + std::string(5000, ']')},
        {"deep in a field", R"({"type":"stop","x":)" + std::string(20, '{') + "}"},
        {"too long", R"({"type":"stop","pad":")" + std::string(MaxLineToHelper, 'x') + "\"}"},
        {"invalid UTF-8", "{\"type\":\"format\",\"full\":true,\"fileSystem\":\"\xff\xfe\","
                          "\"label\":null}"},
        {"other protocol", replaced("\"protocol\":" + std::to_string(ProtocolVersion),
                                    "\"protocol\":" + std::to_string(ProtocolVersion + 1))},
        {"unknown task", replaced("\"secure-format\"", "\"erase-disk\"")},
        {"letter out of range", replaced("\"letter\":\"V\"", "\"letter\":\"1\"")},
        {"two letters", replaced("\"letter\":\"V\"", "\"letter\":\"VW\"")},
        {"relative mount point", replaced("\"/mnt/secrets\"", "\"mnt/secrets\"")},
        {"negative device", replaced("\"device\":1793", "\"device\":-1")},
        {"device as text", replaced("\"device\":1793", "\"device\":\"1793\"")},
        {"device as float", replaced("\"device\":1793", "\"device\":1793.5")},
        {"huge disk sequence", replaced("\"diskSequence\":42", "\"diskSequence\":1e400")},
        {"no passes", replaced(start.substr(start.find("[{\"kind\""),
                                            start.find("}]") + 2 - start.find("[{\"kind\"")),
                               "[]")},
        {"constant out of range", replaced("\"value\":0", "\"value\":256")},
        {"pattern not hex", replaced("\"27FF\"", "\"27FG\"")},
        {"pattern odd", replaced("\"27FF\"", "\"27F\"")},
        {"pattern empty", replaced("\"27FF\"", "\"\"")},
        {"buffer not offered", replaced("\"bufferBytes\":262144", "\"bufferBytes\":300000")},
        {"buffer huge", replaced("\"bufferBytes\":262144", "\"bufferBytes\":1073741824")},
        {"a field twice", R"({"type":"stop","type":"ack"})"},
    };
    for (const Case& c : cases) {
        const auto decoded = HelperProtocol::DecodeToHelper(c.line);
        // The text after << is built only when the expectation fails, that is when decoded holds a
        // message, which *decoded then names.
        EXPECT_FALSE(decoded) << c.name << " was read as " << HelperProtocol::TypeName(*decoded);
        if (!decoded) {
            EXPECT_FALSE(decoded.error().empty()) << c.name;
        }
    }
    // A method of more passes than any method has is refused, as is a name longer than a
    // path.
    Start many = SomeStart();
    // One pass more than MaxPasses; the encoder still writes it, and only the decoder refuses it.
    many.method.passes.resize(MaxPasses + 1);
    EXPECT_FALSE(HelperProtocol::DecodeToHelper(HelperProtocol::Encode(ToHelper{many})));
    Start longName = SomeStart();
    // A mount point of 5001 characters.
    longName.volume.mountPoint = "/" + std::string(5000, 'a');
    EXPECT_FALSE(HelperProtocol::DecodeToHelper(HelperProtocol::Encode(ToHelper{longName})));
}

TEST(HelperSession, LinesBeforeAValidStartAreRefusedAndNothingRuns) {
    ScriptChannel channel;
    // Seven lines, none a valid start: garbage, an answer, a format, a step end and an ack before
    // any start, a line too long, and a start with its first brace cut off.
    channel.in = {"garbage",
                  R"({"type":"answer","decision":"retry","ignoreAll":false})",
                  R"({"type":"format","full":true,"fileSystem":"ext4","label":null})",
                  R"({"type":"format-step-end","accepted":true})",
                  R"({"type":"ack"})",
                  std::string(MaxLineToHelper + 10, '{'),
                  StartLine().substr(1)};
    RecordingSession session(channel);
    // 2 is what Run returns when the input ends before a valid start.
    EXPECT_EQ(session.Run(), 2); // the input ended before a valid start
    EXPECT_EQ(session.acts, 0);
    const auto sent = channel.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::holds_alternative<Hello>(sent.front()));
    // One error for each of the seven lines.
    EXPECT_EQ(channel.Errors(), 7);
    for (const ToWindow& m : sent) {
        if (const auto* e = std::get_if<ProtocolError>(&m)) {
            // Every refusal tells the window that nothing was done.
            EXPECT_NE(e->text.find("nothing was done"), std::string::npos) << e->text;
        }
    }
    // Stop before a start is out of order too, and the end of the input is no start.
    ScriptChannel second;
    // A stop before the start is refused, and the start after it still runs.
    second.in = {R"({"type":"stop"})", StartLine()};
    RecordingSession after(second);
    EXPECT_EQ(after.Run(), 0);
    EXPECT_EQ(after.acts, 1);
    EXPECT_EQ(second.Errors(), 1);
    // The session's last message is the End of the request it ran.
    EXPECT_TRUE(std::holds_alternative<End>(second.Sent().back()));
}

TEST(HelperSession, QuestionsTakeOnlyTheirAnswersAndTheEndOfInputIsAbort) {
    ScriptChannel channel;
    channel.in = {StartLine(),
                  R"({"type":"ack"})",                                        // out of order
                  R"({"type":"answer","decision":"skip","ignoreAll":false})", // no Skip here
                  R"({"type":"stop"})",                                       // noted
                  R"({"type":"answer","decision":"ignore","ignoreAll":true})"};
    RecordingSession session(channel);
    TErrorHandlingDecision first = ehRetry, second = ehRetry;
    bool ignoreAll = false, stopped = false;
    session.body = [&](RecordingSession& s) {
        // While waiting for the answer, the session reads the out-of-order ack (an error), the
        // skip not offered for this question (an error) and the stop (noted), then takes the
        // ignore.
        first =
            s.AskCRCError(ErrorReport{"Error", "a", "CRC check failed", "b", "c", 1}, ignoreAll);
        // The stop read while waiting is remembered.
        stopped = s.StopWanted();
        bool unused = false;
        // The input has ended: nobody can answer.
        second = s.AskIOError(ErrorReport{}, unused);
        return End{};
    };
    EXPECT_EQ(session.Run(), 0);
    EXPECT_EQ(first, ehIgnore);
    EXPECT_TRUE(ignoreAll);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(second, ehAbort);
    // The ack and the skip.
    EXPECT_EQ(channel.Errors(), 2);
    int questions = 0;
    for (const ToWindow& m : channel.Sent()) {
        questions += std::holds_alternative<Question>(m);
    }
    EXPECT_EQ(questions, 1); // none is sent to a window that is gone
}

TEST(HelperSession, AFormatStepIsWhatTheHelperFormattedNotWhatTheWindowSays) {
    // The volume is refused at inspection (nothing is mounted at the mount point): a format
    // asked for anyway is refused, and the step ends refused although the window accepted.
    ScriptChannel channel;
    channel.in = {StartLine(),
                  R"({"type":"format-stop"})", // late for a format that ended: harmless
                  R"({"type":"format","full":true,"fileSystem":"ext4","label":null})",
                  R"({"type":"format-step-end","accepted":true})"};
    RecordingSession session(channel);
    // Holds the step's result on success, or its error code.
    LONG result = 0;
    std::string why;
    session.body = [&](RecordingSession& s) {
        FormatStepRequest request;
        request.volume = SomeVolume();
        request.volume.mountPoint = "/nonexistent/voidmark-test";
        request.full = true;
        const FormatStepResult ran = s.RunFormatStep(request);
        // A FormatStepResult holds either the result or an error with a code and a text.
        result = ran ? *ran : ran.error().code;
        why = ran ? std::string() : ran.error().text;
        return End{};
    };
    // With no letter mapped anywhere, the volume cannot be found at inspection.
    ScopedConfigDir config; // no letter maps anywhere
    EXPECT_EQ(session.Run(), 0);
    EXPECT_EQ(result, SHFMT_NOFORMAT);
    EXPECT_FALSE(why.empty());
    // The late format-stop and the format asked for are not protocol errors: both are allowed at
    // this point.
    EXPECT_EQ(channel.Errors(), 0);
    bool refusedDone = false;
    for (const ToWindow& m : channel.Sent()) {
        if (const auto* done = std::get_if<FormatDone>(&m)) {
            // The last FormatDone sent decides.
            refusedDone = done->result == SHFMT_NOFORMAT;
        }
    }
    EXPECT_TRUE(refusedDone);

    // Cancelled by the window: cancel, whatever it claims about the dialog.
    ScriptChannel cancelled;
    // The window cancels the step, and no format is asked for.
    cancelled.in = {StartLine(), R"({"type":"format-step-end","accepted":false})"};
    RecordingSession second(cancelled);
    second.body = [&](RecordingSession& s) {
        FormatStepRequest request;
        request.volume = SomeVolume();
        const FormatStepResult ran = s.RunFormatStep(request);
        result = ran ? *ran : ran.error().code;
        why = ran ? std::string() : ran.error().text;
        return End{};
    };
    EXPECT_EQ(second.Run(), 0);
    EXPECT_EQ(result, SHFMT_CANCEL);
}

TEST(HelperProtocol, RandomMutationsOfGoodLinesNeverCrashAndNeverStartAnything) {
    // Seeds of both directions; every mutation is fed to both decoders.
    const std::vector<std::string> seeds = {
        StartLine(),
        HelperProtocol::Encode(ToHelper{Answer{ehRetry, false}}),
        HelperProtocol::Encode(ToHelper{FormatRun{true, "ext4", std::string("L")}}),
        HelperProtocol::Encode(ToHelper{FormatStepEnd{true}}),
        HelperProtocol::Encode(ToHelper{Stop{}}),
        HelperProtocol::Encode(ToWindow{Question{false, ErrorReport{}}}),
        HelperProtocol::Encode(ToWindow{End{}}),
    };
    std::mt19937 random(20261215); // fixed: a failure can be run again
    // JSON punctuation, digits, the letters of true, false and null, a backslash, a space, a
    // control byte and bytes outside ASCII.
    const std::string alphabet = "{}[]\":,0123456789-.eEtrufalsn\\ \x01\xff\xc3\xa9";
    int decodedStarts = 0, acts = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string line = seeds[random() % seeds.size()];
        // One to four edits, each at a random place.
        const int edits = 1 + static_cast<int>(random() % 4);
        // Stops early once erasing has emptied the line.
        for (int e = 0; e < edits && !line.empty(); ++e) {
            const std::size_t at = random() % line.size();
            // Replaces a byte, erases 1 to 8 bytes, inserts a byte, or copies up to 15 bytes of
            // the line into it.
            switch (random() % 4) {
            case 0:
                line[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                line.erase(at, 1 + random() % 8);
                break;
            case 2:
                line.insert(at, 1, alphabet[random() % alphabet.size()]);
                break;
            default:
                // The start is taken modulo the size, so substr never throws; a count past the end
                // only shortens the copy.
                line.insert(at, line.substr(random() % line.size(), random() % 16));
                break;
            }
        }
        const auto toHelper = HelperProtocol::DecodeToHelper(line);
        const auto toWindow = HelperProtocol::DecodeToWindow(line);
        // Whatever decodes must encode to a line that decodes again.
        if (toHelper) {
            // What decodes encodes to a line that decodes the same.
            EXPECT_TRUE(HelperProtocol::DecodeToHelper(HelperProtocol::Encode(*toHelper)));
            decodedStarts += std::holds_alternative<Start>(*toHelper);
        } else {
            EXPECT_FALSE(toHelper.error().empty());
        }
        if (toWindow) {
            EXPECT_TRUE(HelperProtocol::DecodeToWindow(HelperProtocol::Encode(*toWindow)));
        }
        // One round in 20, 1000 in all, also runs the line through a helper session.
        if (round % 20 == 0) {
            // Through the helper's session: it acts only on a line that is a valid start.
            ScriptChannel channel;
            channel.in = {line};
            RecordingSession session(channel);
            session.Run();
            acts += session.acts;
            EXPECT_EQ(session.acts, toHelper && std::holds_alternative<Start>(*toHelper) ? 1 : 0)
                << line;
        }
    }
    // Some mutations still make a good start (a changed label, say): the check is that only
    // those act.
    EXPECT_LE(acts, decodedStarts);
}
