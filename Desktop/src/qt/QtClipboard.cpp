/*
 * Passes UTF-8 text to and from Qt's application clipboard; a QGuiApplication must exist before
 * either call.
 */
#include "QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace plat {

void QtClipboard::setText(const std::string& text)
{
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

std::string QtClipboard::text()
{
    return QGuiApplication::clipboard()->text().toStdString();
}

} // namespace plat
