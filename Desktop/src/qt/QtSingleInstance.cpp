#include "QtSingleInstance.h"

#include <QDir>
#include <QLocalSocket>
#include <unistd.h>

#include "ForwardedArguments.h"
#include "Paths.h"

namespace plat {

namespace {

// The running copy's answer once it holds the whole message.
const char ForwardReceived = '\1';

} // namespace

// The server is this object's child, so that its connections are found
// among this object's children.
QtSingleInstance::QtSingleInstance(const std::string& name, QObject* parent)
    : QObject(parent), m_name(name), m_server(this)
{
    const QString base = QString::fromStdString(Paths::join(Paths::runtimeDir(), name + "-" + std::to_string(getuid())));
    m_lockPath = base + QStringLiteral(".lock");
    m_serverName = base + QStringLiteral(".sock");
    connect(&m_server, &QLocalServer::newConnection, this, [this]() {
        while (QLocalSocket* s = m_server.nextPendingConnection()) {
            connect(s, &QLocalSocket::readyRead, s, [this, s]() { readConnection(s); });
            connect(s, &QLocalSocket::disconnected, s, [this, s]() {
                // A copy that went before the end of its message: none of it is opened.
                m_pending.remove(s);
                s->deleteLater();
            });
        }
    });
}

QtSingleInstance::~QtSingleInstance()
{
    // A copy still connected at the end holds a socket that Qt deletes after
    // the members its handlers use, and deleting it reports it disconnected:
    // it goes first, unheard.
    for (QLocalSocket* s : findChildren<QLocalSocket*>()) {
        s->disconnect();
        delete s;
    }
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
    for (const std::string& f : ForwardedArguments::frames(arguments)) {
        s.write(f.data(), static_cast<qint64>(f.size()));
        // One frame in the socket at a time; a first copy busy for long
        // (a modal alert) ends the wait.
        while (s.bytesToWrite() > 0)
            if (!s.waitForBytesWritten(10000))
                return false;
    }
    // Only the first copy's word that it holds everything says it will open it.
    char answer = 0;
    while (s.bytesAvailable() < 1 && s.state() == QLocalSocket::ConnectedState)
        if (!s.waitForReadyRead(10000))
            break;
    if (s.read(&answer, 1) != 1 || answer != ForwardReceived)
        return false;
    s.disconnectFromServer();
    if (s.state() != QLocalSocket::UnconnectedState)
        s.waitForDisconnected(1000);
    return true;
}

void QtSingleInstance::readConnection(QLocalSocket* s)
{
    ForwardedArguments& message = m_pending[s];
    const QByteArray bytes = s->readAll();
    switch (message.feed(bytes.constData(), static_cast<std::size_t>(bytes.size()))) {
    case ForwardedArguments::NeedMore:
        return;
    case ForwardedArguments::Refused:
        m_pending.remove(s);
        s->abort();   // not one of our copies
        return;
    case ForwardedArguments::Complete:
        break;
    }
    // The whole message: the sender may go, and what it sent is opened.
    const std::vector<std::string> args = message.arguments();
    m_pending.remove(s);
    s->write(&ForwardReceived, 1);
    s->flush();
    s->disconnectFromServer();
    if (m_handler)
        m_handler(args);
}

} // namespace plat
