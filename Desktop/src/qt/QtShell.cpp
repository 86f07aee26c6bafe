/*
 * Hands addresses and files to the desktop. An address must pass the scheme check and a path must
 * exist before QDesktopServices gets it; reveal() asks the file manager over D-Bus first and opens
 * the folder only if that fails.
 */
#include "QtShell.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QUrl>

#include "Trash.h"

namespace plat {

bool QtShell::isOpenableUrl(const std::string& url)
{
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid())
        return false;
    const QString scheme = u.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("ftp"))
        return !u.host().isEmpty();
    return scheme == QLatin1String("mailto") || scheme == QLatin1String("zelvo");
}

bool QtShell::openUrl(const std::string& url)
{
    if (!isOpenableUrl(url))
        return false;
    // Parsed as strictly as in the check, so that the address opened is the one that was tested.
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

bool QtShell::openFile(const std::string& path)
{
    const QFileInfo info(QString::fromStdString(path));
    if (path.empty() || !info.exists())
        return false;
    // fromLocalFile() keeps characters such as # and ? in a file name as part of the path.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
}

bool QtShell::reveal(const std::string& path)
{
    const QFileInfo info(QString::fromStdString(path));
    if (path.empty() || !info.exists())
        return false;
    // The file manager selects the file when it speaks the freedesktop
    // FileManager1 interface; otherwise its folder is opened.
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString()} << QString();
    // Blocks the caller for up to 5 seconds. An error or a timeout falls through to opening the
    // folder.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
}

std::string QtShell::fileKind(const std::string& path)
{
    if (path.empty())
        return std::string();
    const QFileInfo info(QString::fromStdString(path));
    if (!info.exists())
        return std::string();
    return QMimeDatabase().mimeTypeForFile(info).name().toStdString();
}

bool QtShell::trash(const std::string& path)
{
    // A name taken in the trash gets a few random letters, as the file
    // managers do.
    return Trash::moveToTrash(path, []() {
        static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        // Six draws from 36 characters give about 2.2 billion suffixes. bounded(36) yields 0 to
        // 35, so the null that ends the alphabet is not drawn.
        std::string s(6, '0');
        for (char& c : s)
            c = alphabet[QRandomGenerator::global()->bounded(36)];
        return s;
    });
}

void QtShell::beep()
{
    QApplication::beep();
}

} // namespace plat
