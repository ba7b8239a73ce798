// Shared by the settings tests: the registry helpers (RegistryTestSupport.h) and a recorder
// for error message boxes.
#pragma once

#include "RegistryTestSupport.h"
#include "settings/GlobalsAndOptions.h"

#include <sstream>
#include <string>
#include <vector>

namespace settings_test {

using namespace registry_test;

// Records every ShowErrorMessage for its lifetime, then puts the default back.
class RecordingPresenter {
public:
    struct Message {
        std::string caption;
        std::string text;
        TErrorMessageKind kind;
    };
    RecordingPresenter() {
        SetErrorMessagePresenter(
            [this](const std::string& caption, const std::string& text, TErrorMessageKind kind) {
                messages.push_back({caption, text, kind});
            });
    }
    ~RecordingPresenter() { SetErrorMessagePresenter(nullptr); }
    RecordingPresenter(const RecordingPresenter&) = delete;
    RecordingPresenter& operator=(const RecordingPresenter&) = delete;

    std::vector<Message> messages;
};

} // namespace settings_test
