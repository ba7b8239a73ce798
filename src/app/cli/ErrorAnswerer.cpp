#include "app/cli/ErrorAnswerer.h"

#include "app/cli/ProgressPrinter.h"
#include "app/cli/WipeLog.h"
#include "engine/SpaceEraser.h"
#include "platform/FileApi.h"
#include "settings/GlobalsAndOptions.h"

#include <algorithm>
#include <cctype>

namespace {

const char* const ActionStart = "The following error occured while wiping the ";
const char* const Advice =
    "To retry the operation that failed, click Retry. To ignore the error and continue "
    "wiping the free space, click Ignore. To abort wiping the free space, click Abort.";

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

} // namespace

ErrorAnswerer::ErrorAnswerer(OnErrorPolicy policy, std::ostream& out, LineReader readLine,
                             WipeLog& log, ProgressPrinter* progress)
    : policy_(policy), out_(out), readLine_(std::move(readLine)), log_(log), progress_(progress) {}

std::string ErrorAnswerer::TrimSystemText(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (static_cast<unsigned char>(t.back()) < '!' || t.back() == '.')) {
        t.pop_back();
    }
    return t;
}

void ErrorAnswerer::Report(TObject* sender, const std::string& detail1,
                           const std::string& detail2) {
    std::string description;
    if (auto* eraser = dynamic_cast<TEraser*>(sender)) {
        eraser->GetTargetDescription(description);
    }
    // The open checking line stays open: the answer's word still has to join it.
    if (progress_) {
        progress_->Clear();
    }
    out_ << ActionStart << description << ":\n" << detail1 << '\n';
    if (!detail2.empty()) {
        out_ << detail2 << '\n';
    }
    out_ << std::flush;
}

int ErrorAnswerer::Ask(const std::vector<std::string>& choices, int cancelIndex, bool& ignoreAll) {
    ignoreAll = false;
    out_ << Advice << '\n';
    for (;;) {
        out_ << "[r]etry, [i]gnore, ";
        if (choices.size() == 4) {
            out_ << "[s]kip, ";
        }
        out_ << "[a]bort, or \"ignore all\"? " << std::flush;
        std::string line;
        if (!readLine_ || !readLine_(line)) {
            out_ << '\n' << choices[static_cast<std::size_t>(cancelIndex)] << '\n' << std::flush;
            return cancelIndex;
        }
        std::string answer = Lower(Trim(line));
        if (answer == "ignore all" || answer == "l") {
            ignoreAll = true;
            return 1;
        }
        for (std::size_t i = 0; i < choices.size(); ++i) {
            std::string name = Lower(choices[i]);
            if (answer == name || answer == name.substr(0, 1)) {
                return static_cast<int>(i);
            }
        }
    }
}

void ErrorAnswerer::IOError(TObject* sender, TEraseIOErrors, const std::string& ingErrorMsg,
                            int sysErrorCode, TErrorHandlingDecision& decision) {
    if (firstFailure_.empty()) {
        firstFailure_ = "Error " + ingErrorMsg;
    }
    if (IgnoreAllErrors) {
        decision = ehIgnore;
        return;
    }
    std::string systemText = TrimSystemText(FormatMessageText(static_cast<DWORD>(sysErrorCode)));
    if (policy_ == OnErrorPolicy::Ignore) {
        decision = ehIgnore;
        return;
    }
    Report(sender, firstFailure_, systemText);
    switch (policy_) {
    case OnErrorPolicy::Skip:
        decision = ehSkip;
        out_ << "Skip\n" << std::flush;
        return;
    case OnErrorPolicy::Abort:
        decision = ehAbort;
        out_ << "Abort\n" << std::flush;
        return;
    default:
        break;
    }
    bool ignoreAll = false;
    // Retry is the default answer of the report, Ignore the one for a closed report.
    int index = Ask({"Retry", "Ignore", "Skip", "Abort"}, 1, ignoreAll);
    if (ignoreAll) {
        IgnoreAllErrors = true;
    }
    decision = static_cast<TErrorHandlingDecision>(index);
}

void ErrorAnswerer::CRCError(TObject* sender, int, TErrorHandlingDecision& decision) {
    if (firstFailure_.empty()) {
        firstFailure_ = "CRC check failed";
    }
    if (IgnoreAllErrors) {
        decision = ehIgnore;
        return;
    }
    int index = 0;
    if (policy_ == OnErrorPolicy::Ignore) {
        index = 1;
    } else {
        Report(sender, "CRC check failed",
               "The free space may not have been wiped beyond recovery");
        if (policy_ == OnErrorPolicy::Ask) {
            bool ignoreAll = false;
            // Abort is the answer for a closed report.
            index = Ask({"Retry", "Ignore", "Abort"}, 2, ignoreAll);
            if (ignoreAll) {
                IgnoreAllErrors = true;
            }
        } else {
            index = 2; // skip is no answer to a checksum error: the wipe ends as with Abort
        }
    }
    static const char* const words[] = {"Rewriting pass", "Ignoring", "Aborting"};
    static const TErrorHandlingDecision decisions[] = {ehRetry, ehIgnore, ehAbort};
    decision = decisions[index];
    log_.AppendToLast(words[index]);
}
