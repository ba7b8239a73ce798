/*
 * Connects a TEraser's events to lambdas that each turn one event into a text line appended
 * through Add; when the eraser is a TCustomSpaceEraser, its drive and temporary-file events are
 * connected as well. The I/O-error and CRC-error questions are counted and answered from the front
 * of ioAnswers and crcAnswers, and the answer chosen goes into the recorded line. The lambdas
 * capture this, so the recorder must stay alive as long as the eraser can raise these events. Only
 * filters the lines afterwards.
 */
#include "EraserRecorder.h"

EraserRecorder::EraserRecorder(TEraser& eraser, bool recordProgress) : eraser_(eraser) {
    eraser.OnIOError = [this](TObject*, TEraseIOErrors ioError, const std::string& text, int code,
                              TErrorHandlingDecision& decision) {
        ++ioQuestions;
        ioKinds.push_back(ioError);
        ioCodes.push_back(code);
        // ehIgnore is set first so that an empty queue answers Ignore. With one scripted answer,
        // the first question gets it and the second gets ehIgnore.
        decision = ehIgnore;
        if (!ioAnswers.empty()) {
            decision = ioAnswers.front();
            ioAnswers.pop_front();
        }
        Add("IOError " + text + " -> " + DecisionName(decision));
    };
    eraser.OnCRCError = [this](TObject*, int pass, TErrorHandlingDecision& decision) {
        ++crcQuestions;
        decision = ehIgnore;
        if (!crcAnswers.empty()) {
            decision = crcAnswers.front();
            crcAnswers.pop_front();
        }
        Add("CRCError " + std::to_string(pass) + " -> " + DecisionName(decision));
    };
    eraser.OnCRCStart = [this](TObject*, int pass) { Add("CRCStart " + std::to_string(pass)); };
    eraser.OnWipeStart = [this](TObject*, std::int64_t size, std::int64_t start) {
        Add("WipeStart " + std::to_string(size) + " " + std::to_string(start));
    };
    eraser.OnWipeEnd = [this](TObject*, bool completed) {
        Add(std::string("WipeEnd ") + (completed ? "true" : "false"));
    };
    eraser.OnPassStart = [this](TObject*, int pass) { Add("PassStart " + std::to_string(pass)); };
    // Without recordProgress, OnShowProgress is left untouched and no Progress lines appear.
    if (recordProgress) {
        eraser.OnShowProgress = [this](TObject*, std::int64_t progress) {
            Add("Progress " + std::to_string(progress));
        };
    }
    // The cast yields null for an eraser that is not a space eraser, and then the space events are
    // not connected.
    if (auto* space = dynamic_cast<TCustomSpaceEraser*>(&eraser)) {
        space->OnSpaceWipeStart = [this](TObject*, char drive, std::int64_t freeSpace) {
            Add(std::string("SpaceWipeStart ") + drive + " " + std::to_string(freeSpace));
        };
        space->OnSpaceWipeEnd = [this](TObject*, char drive, bool ok) {
            Add(std::string("SpaceWipeEnd ") + drive + " " + (ok ? "true" : "false"));
        };
        space->OnTemporaryCreate = [this](TObject*, const std::string& name, std::int64_t size,
                                          int pieceNo, int pieceCount) {
            created.push_back(name);
            Add("TemporaryCreate " + std::to_string(size) + " " + std::to_string(pieceNo) + "/" +
                std::to_string(pieceCount));
        };
        space->OnTemporaryDelete = [this](TObject*, const std::string& name, bool ok) {
            (ok ? deleted : notDeleted).push_back(name);
            Add(std::string("TemporaryDelete ") + (ok ? "true" : "false"));
        };
    }
}

void EraserRecorder::Add(const std::string& line) {
    lines.push_back(line);
    // The line is already in lines when afterEvent runs. An exception thrown by the hook leaves
    // through the eraser's event call.
    if (afterEvent) {
        afterEvent(line);
    }
}

std::vector<std::string> EraserRecorder::Only(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        // rfind from position 0 matches only at the start: "PassStart" keeps "PassStart 0" but not
        // "CRCStart 0". An empty prefix keeps every line.
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}
