#pragma once

#include <QByteArray>
#include <QHash>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>
#include <memory>

#include "SingleInstance.h"

namespace plat {

// One copy per user and name: a lock file in the runtime folder, and a local
// socket beside it over which later copies forward their arguments.
class QtSingleInstance : public QObject, public SingleInstance {
    Q_OBJECT
public:
    // name: "zelvo" for the client; tests give names of their own.
    explicit QtSingleInstance(const std::string& name, QObject* parent = nullptr);
    ~QtSingleInstance() override;
    bool acquire() override;
    bool anotherIsRunning() const override;
    bool forward(const std::vector<std::string>& arguments) override;
    void onArguments(ArgumentsHandler handler) override { m_handler = handler; }

    // The most one frame of a later copy's message may hold; a message of
    // any size goes in as many frames as it needs.
    static const int MaxMessageBytes = 256 * 1024;
    // The frames a later copy sends for these arguments, the end excepted.
    static std::vector<QByteArray> frames(const std::vector<std::string>& arguments);

private:
    // What a later copy has sent so far.
    struct Pending {
        QStringList list;
        bool continues = false;
    };
    void readConnection(class QLocalSocket* s);

    std::string m_name;
    QString m_lockPath;
    QString m_serverName;
    std::unique_ptr<QLockFile> m_lock;
    bool m_held = false;
    bool m_other = false;
    QLocalServer m_server;
    ArgumentsHandler m_handler;
    QHash<class QLocalSocket*, Pending> m_pending;
};

} // namespace plat
