#pragma once

#include <QObject>
#include <map>

#include "Notifier.h"

namespace plat {

// Desktop notifications over org.freedesktop.Notifications; a click on a
// notification's default action reports the context it was posted with.
class DBusNotifier : public QObject, public Notifier {
    Q_OBJECT
public:
    explicit DBusNotifier(const std::string& appName, QObject* parent = nullptr);
    bool post(const std::string& title, const std::string& body, const std::string& context) override;
    void onClick(ClickHandler handler) override { m_handler = handler; }
    // Notification servers may read a body as markup: ours is escaped.
    static QString escapeBody(const std::string& body);

private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    QString m_appName;
    std::map<uint, std::string> m_contexts;
    ClickHandler m_handler;
};

} // namespace plat
