// Records an eraser's events as lines ("PassStart 0", "Progress 4096", ...) and answers
// its questions from scripts, counting the questions. Unscripted questions are answered
// Ignore. Hooks let a test act at a given event (request a stop, throw).
#pragma once

#include "engine/SpaceEraser.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

class EraserRecorder {
public:
    // Attaches to every event of the eraser (the space events when it is one).
    explicit EraserRecorder(TEraser& eraser, bool recordProgress = true);

    std::vector<std::string> lines;
    std::deque<TErrorHandlingDecision> ioAnswers;  // consumed one per OnIOError
    std::deque<TErrorHandlingDecision> crcAnswers; // consumed one per OnCRCError
    int ioQuestions = 0;
    int crcQuestions = 0;
    std::vector<TEraseIOErrors> ioKinds;
    std::vector<int> ioCodes;
    std::vector<std::string> created; // OnTemporaryCreate names
    std::vector<std::string> deleted; // OnTemporaryDelete names with DeletedOK true
    std::vector<std::string> notDeleted;

    // Called after each event is recorded, with its line.
    std::function<void(const std::string& line)> afterEvent;

    // The lines that start with prefix.
    std::vector<std::string> Only(const std::string& prefix) const;

private:
    void Add(const std::string& line);
    TEraser& eraser_;
};
