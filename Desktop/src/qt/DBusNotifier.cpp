/*
 * Posts notifications over the session bus and routes clicks back to the program. The id the
 * server returns for a post is the key under which its context is kept; the click signal looks the
 * context up, and the close signal drops it.
 */
#include "DBusNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QVariantMap>

namespace plat {

namespace {
const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";
}

DBusNotifier::DBusNotifier(const std::string& appName, QObject* parent)
    : QObject(parent), m_appName(QString::fromStdString(appName))
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(QString(), QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("ActionInvoked"), this,
                SLOT(actionInvoked(uint, QString)));
    bus.connect(QString(), QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("NotificationClosed"),
                this, SLOT(notificationClosed(uint, uint)));
}

QString DBusNotifier::escapeBody(const std::string& body)
{
    return QString::fromStdString(body).toHtmlEscaped();
}

bool DBusNotifier::post(const std::string& title, const std::string& body, const std::string& context)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                       QLatin1String(kInterface), QStringLiteral("Notify"));
    // The 0 asks for a new notification instead of replacing one, and -1 leaves the display time
    // to the server. The actions are a key and label pair: "default" is the key that actionInvoked
    // checks for.
    call << m_appName << static_cast<uint>(0) << QString() << QString::fromStdString(title) << escapeBody(body)
         << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << QVariantMap() << static_cast<int>(-1);
    // Blocks the calling thread for up to 5 seconds, as the id is needed to file the context.
    const QDBusReply<uint> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (!reply.isValid())
        return false;
    m_contexts[reply.value()] = context;
    return true;
}

void DBusNotifier::actionInvoked(uint id, const QString& action)
{
    // The signals can also concern other programs' notifications, so an unknown id is ignored.
    auto it = m_contexts.find(id);
    if (it == m_contexts.end() || action != QLatin1String("default"))
        return;
    // Copied, so that the handler's argument outlives the map entry should that be erased during
    // the call.
    const std::string context = it->second;
    if (m_handler)
        m_handler(context);
}

void DBusNotifier::notificationClosed(uint id, uint)
{
    m_contexts.erase(id);
}

} // namespace plat
