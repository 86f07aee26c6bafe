#include "QtSingleInstance.h"

#include <QDataStream>
#include <QDir>
#include <QLocalSocket>
#include <unistd.h>

#include "Paths.h"

namespace plat {

namespace {

// A frame: its body's length (quint32), then the body: a flag byte and a
// list of strings. Frames follow each other until one of length 0 ends the
// message; the first copy answers the end with one byte once it holds it all.
const quint8 ForwardContinues = 1;   // the last string goes on in the next frame
const char ForwardReceived = '\1';

// What a string adds to a serialised list (its length, UTF-16 units).
qint64 forwardedSize(const QString& s) { return 4 + 2 * static_cast<qint64>(s.size()); }

QByteArray forwardFrame(const QStringList& list, bool continues)
{
    QByteArray body;
    {
        QDataStream out(&body, QIODevice::WriteOnly);
        out << static_cast<quint8>(continues ? ForwardContinues : 0) << list;
    }
    QByteArray message;
    {
        QDataStream header(&message, QIODevice::WriteOnly);
        header << static_cast<quint32>(body.size());
    }
    return message + body;
}

} // namespace

QtSingleInstance::QtSingleInstance(const std::string& name, QObject* parent) : QObject(parent), m_name(name)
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

// The arguments of a process may run to megabytes (thousands of files
// selected in a file manager): they go in frames of at most
// MaxMessageBytes, a name longer than one frame split over several.
std::vector<QByteArray> QtSingleInstance::frames(const std::vector<std::string>& arguments)
{
    // The frame's flag byte and the list's count.
    const qint64 overhead = 1 + 4;
    std::vector<QByteArray> out;
    QStringList list;
    qint64 size = overhead;
    for (const std::string& a : arguments) {
        QString rest = QString::fromStdString(a);
        for (;;) {
            const qint64 room = MaxMessageBytes - size - 4;
            if (forwardedSize(rest) <= MaxMessageBytes - size) {
                list << rest;
                size += forwardedSize(rest);
                break;
            }
            if (room >= 2 * 1024 || list.isEmpty()) {
                // Fill this frame with the name's head; the rest goes on.
                const qsizetype units = static_cast<qsizetype>(room / 2);
                list << rest.left(units);
                rest = rest.mid(units);
                out.push_back(forwardFrame(list, true));
            } else {
                out.push_back(forwardFrame(list, false));
            }
            list.clear();
            size = overhead;
        }
    }
    if (!list.isEmpty())
        out.push_back(forwardFrame(list, false));
    return out;
}

bool QtSingleInstance::forward(const std::vector<std::string>& arguments)
{
    if (m_held)
        return false;
    QLocalSocket s;
    s.connectToServer(m_serverName);
    if (!s.waitForConnected(3000))
        return false;
    std::vector<QByteArray> message = frames(arguments);
    message.push_back(QByteArray(4, '\0'));   // the end
    for (const QByteArray& f : message) {
        s.write(f);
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
    Pending& pending = m_pending[s];
    for (;;) {
        if (s->bytesAvailable() < 4)
            return;
        quint32 length = 0;
        {
            QDataStream peek(s->peek(4));
            peek >> length;
        }
        if (length > static_cast<quint32>(MaxMessageBytes)) {
            m_pending.remove(s);
            s->abort();   // not one of our copies
            return;
        }
        if (s->bytesAvailable() < 4 + static_cast<qint64>(length))
            return;
        s->read(4);
        if (length == 0)
            break;
        quint8 flags = 0;
        QStringList list;
        {
            QDataStream in(s->read(length));
            in >> flags >> list;
            if (in.status() != QDataStream::Ok || (flags & ~ForwardContinues) != 0 ||
                ((flags & ForwardContinues) && list.isEmpty())) {
                m_pending.remove(s);
                s->abort();
                return;
            }
        }
        for (int i = 0; i < list.size(); ++i) {
            if (i == 0 && pending.continues && !pending.list.isEmpty())
                pending.list.back() += list[0];
            else
                pending.list << list[i];
        }
        pending.continues = (flags & ForwardContinues) != 0;
    }
    // The whole message: the sender may go, and what it sent is opened.
    const QStringList list = pending.list;
    m_pending.remove(s);
    s->write(&ForwardReceived, 1);
    s->flush();
    s->disconnectFromServer();
    std::vector<std::string> args;
    args.reserve(list.size());
    for (const QString& a : list)
        args.push_back(a.toStdString());
    if (m_handler)
        m_handler(args);
}

} // namespace plat
