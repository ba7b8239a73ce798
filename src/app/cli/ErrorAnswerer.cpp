/*
 * Turns the wipe's error reports into decisions. Show prints a report unless it repeats a failure
 * that would be answered without input. AskIOError and AskCRCError return the command-line
 * policy's answer, or call Ask, which prompts and reads lines until one names a choice. Once a
 * read fails, inputEnded_ stays set, so every later report is answered as if the policy were not
 * Ask.
 */
#include "app/cli/ErrorAnswerer.h"

#include "app/cli/ProgressPrinter.h"
#include "session/SessionTexts.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Lower(std::string s) {
    // Each char goes through unsigned char first, since std::tolower is undefined for negative
    // values other than EOF.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t");
    // Only spaces and tabs count as blanks. A line of nothing else gives an empty string, which
    // matches no choice, so Ask prompts again.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

} // namespace

ErrorAnswerer::ErrorAnswerer(OnErrorPolicy policy, std::ostream& out, LineReader readLine,
                             ProgressPrinter* progress)
    : policy_(policy), out_(out), readLine_(std::move(readLine)), progress_(progress) {}

bool ErrorAnswerer::Show(const ErrorReport& report) {
    bool automatic = policy_ != OnErrorPolicy::Ask || inputEnded_;
    // A repeat of the same failure is printed only while someone may still answer it; for example,
    // repeat 3 under the Skip policy prints nothing.
    if (report.repeat > 1 && automatic) {
        return false;
    }
    // The open checking line stays open: the answer's word still has to join it.
    if (progress_) {
        progress_->Clear();
    }
    out_ << PrintableText(report.action) << '\n' << report.errorMessage << '\n';
    if (!report.win32ErrorMessage.empty()) {
        out_ << PrintableText(report.win32ErrorMessage) << '\n';
    }
    out_ << std::flush;
    return true;
}

int ErrorAnswerer::Ask(const std::string& advice, const std::vector<std::string>& choices,
                       int cancelIndex, bool& ignoreAll) {
    ignoreAll = false;
    out_ << advice << '\n';
    for (;;) {
        out_ << "[r]etry, [i]gnore, ";
        if (choices.size() == 4) {
            out_ << "[s]kip, ";
        }
        out_ << "[a]bort, or \"ignore all\"? " << std::flush;
        std::string line;
        // A missing reader counts as end of input: the cancel choice is echoed after the prompt
        // and returned, and inputEnded_ keeps later reports from asking.
        if (!readLine_ || !readLine_(line)) {
            inputEnded_ = true;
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
            // Either the whole name or its first letter matches, so "a" and "abort" both give
            // Abort. With three choices "s" matches nothing and the loop prompts again.
            if (answer == name || answer == name.substr(0, 1)) {
                return static_cast<int>(i);
            }
        }
    }
}

TErrorHandlingDecision ErrorAnswerer::AskIOError(const ErrorReport& report, bool& ignoreAll) {
    ignoreAll = false;
    if (policy_ == OnErrorPolicy::Ignore) {
        return ehIgnore;
    }
    const bool shown = Show(report);
    switch (policy_) {
    case OnErrorPolicy::Skip:
        if (shown) {
            out_ << "Skip\n" << std::flush;
        }
        return ehSkip;
    case OnErrorPolicy::Abort:
        if (shown) {
            out_ << "Abort\n" << std::flush;
        }
        return ehAbort;
    default:
        break;
    }
    // Reached only under Ask after input ended, with a repeated report: the same failure is
    // ignored without a new prompt.
    if (!shown) {
        return ehIgnore; // as the report closed without an answer
    }
    // Retry is the default answer of the report, Ignore the one for a closed report.
    return static_cast<TErrorHandlingDecision>(
        Ask(report.advice, {"Retry", "Ignore", "Skip", "Abort"}, 1, ignoreAll));
}

TErrorHandlingDecision ErrorAnswerer::AskCRCError(const ErrorReport& report, bool& ignoreAll) {
    ignoreAll = false;
    if (policy_ == OnErrorPolicy::Ignore) {
        return ehIgnore;
    }
    const bool shown = Show(report);
    if (policy_ != OnErrorPolicy::Ask || !shown) {
        // Skip is no answer to a checksum error: the wipe ends as with Abort, which is also
        // the answer for a closed report.
        return ehAbort;
    }
    static const TErrorHandlingDecision decisions[] = {ehRetry, ehIgnore, ehAbort};
    // At end of input index 2 is returned, which maps to ehAbort.
    return decisions[Ask(report.advice, {"Retry", "Ignore", "Abort"}, 2, ignoreAll)];
}
