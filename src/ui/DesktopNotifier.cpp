#include "DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

bool DesktopNotifier::Notify(const std::string& summary, const std::string& body) {
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(service).value()) {
        return false;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"),
                                       service, QStringLiteral("Notify"));
    // app name, replaces id, icon, summary, body (plain text: names come from volumes),
    // actions, hints, timeout (the server's default).
    QString plain = QString::fromUtf8(body).toHtmlEscaped();
    call << QStringLiteral("Quorvane Voidmark") << 0u << QStringLiteral("drive-harddisk")
         << QString::fromUtf8(summary) << plain << QStringList() << QVariantMap() << -1;
    // No reply is awaited: a slow service never holds up the window.
    return bus.send(call);
}
