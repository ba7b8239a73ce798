// A desktop notification (the freedesktop notification service on the session bus), for
// what the user should learn while looking at another window: a run that ended, a step that
// waits. Without a session bus or a notification service nothing is shown and nothing fails.
#pragma once

#include <string>

class DesktopNotifier {
public:
    // Whether the notification was handed to the service.
    static bool Notify(const std::string& summary, const std::string& body);
};
