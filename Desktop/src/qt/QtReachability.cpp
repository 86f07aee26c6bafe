/*
 * Decides from a name lookup and the state of this machine's network interfaces alone; no
 * connection to the host is tried.
 */
#include "QtReachability.h"

#include <QHostInfo>
#include <QNetworkInterface>

namespace plat {

bool QtReachability::isReachable(const std::string& host)
{
    if (host.empty())
        return false;
    // Blocks the calling thread until the lookup ends.
    const QHostInfo info = QHostInfo::fromName(QString::fromStdString(host));
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
        return false;
    bool loopbackOnly = true;
    for (const QHostAddress& a : info.addresses())
        if (!a.isLoopback())
            loopbackOnly = false;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        const auto flags = i.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning))
            continue;
        // When one address is not loopback, the loopback interface does not count.
        if (bool(flags & QNetworkInterface::IsLoopBack) == loopbackOnly && !i.addressEntries().isEmpty())
            return true;
    }
    return false;
}

} // namespace plat
