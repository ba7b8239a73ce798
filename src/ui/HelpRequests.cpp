/*
 * Holds one process-wide help handler in a function-local static; ShowHelp tells the caller
 * whether a handler received the request.
 */
#include "HelpRequests.h"

#include <utility>

namespace {

THelpHandler& Handler() {
    static THelpHandler handler;
    return handler;
}

} // namespace

void SetHelpHandler(THelpHandler handler) {
    Handler() = std::move(handler);
}

bool HelpAvailable() {
    return static_cast<bool>(Handler());
}

bool ShowHelp(QWidget* from, int topic) {
    if (!Handler()) {
        return false;
    }
    Handler()(from, topic);
    return true;
}
