#include "QtSingleInstance.h"

#include <QDataStream>
#include <QDir>
#include <QLocalSocket>
#include <unistd.h>

#include "Paths.h"

namespace plat {

QtSingleInstance::QtSingleInstance(const std::string& name, QObject* parent) : QObject(parent), m_name(name)
{
    const QString base = QString::fromStdString(Paths::join(Paths::runtimeDir(), name + "-" + std::to_string(getuid())));
    m_lockPath = base + QStringLiteral(".lock");
    m_serverName = base + QStringLiteral(".sock");
    connect(&m_server, &QLocalServer::newConnection, this, [this]() {
        while (QLocalSocket* s = m_server.nextPendingConnection()) {
            connect(s, &QLocalSocket::readyRead, s, [this, s]() { readConnection(s); });
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        }
    });
}

QtSingleInstance::~QtSingleInstance()
{
    m_server.close();
    if (m_held)
        QLocalServer::removeServer(m_serverName);
}

bool QtSingleInstance::acquire()
{
    if (m_held)
        return true;
    m_lock.reset(new QLockFile(m_lockPath));
    // A lock left by a copy that crashed is taken over (its process is gone).
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        m_other = m_lock->error() == QLockFile::LockFailedError;
        m_lock.reset();
        return false;
    }
    m_held = true;
    m_other = false;
    // The socket of a crashed copy would keep listen from succeeding.
    QLocalServer::removeServer(m_serverName);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    m_server.listen(m_serverName);
    return true;
}

bool QtSingleInstance::anotherIsRunning() const
{
    return m_other;
}

bool QtSingleInstance::forward(const std::vector<std::string>& arguments)
{
    if (m_held)
        return false;
    QLocalSocket s;
    s.connectToServer(m_serverName);
    if (!s.waitForConnected(3000))
        return false;
    QStringList list;
    for (const std::string& a : arguments)
        list << QString::fromStdString(a);
    QByteArray body;
    {
        QDataStream out(&body, QIODevice::WriteOnly);
        out << list;
    }
    if (body.size() > MaxMessageBytes)
        return false;
    QByteArray message;
    QDataStream header(&message, QIODevice::WriteOnly);
    header << static_cast<quint32>(body.size());
    message += body;
    s.write(message);
    if (!s.waitForBytesWritten(3000))
        return false;
    s.disconnectFromServer();
    if (s.state() != QLocalSocket::UnconnectedState)
        s.waitForDisconnected(1000);
    return true;
}

void QtSingleInstance::readConnection(QLocalSocket* s)
{
    if (s->bytesAvailable() < 4)
        return;
    quint32 length = 0;
    {
        QDataStream peek(s->peek(4));
        peek >> length;
    }
    if (length > static_cast<quint32>(MaxMessageBytes)) {
        s->abort();   // not one of our copies
        return;
    }
    if (s->bytesAvailable() < 4 + static_cast<qint64>(length))
        return;
    s->read(4);
    QStringList list;
    {
        QDataStream in(s->read(length));
        in >> list;
        if (in.status() != QDataStream::Ok)
            list.clear();
    }
    s->disconnectFromServer();
    std::vector<std::string> args;
    for (const QString& a : list)
        args.push_back(a.toStdString());
    if (m_handler && !args.empty())
        m_handler(args);
}

} // namespace plat
