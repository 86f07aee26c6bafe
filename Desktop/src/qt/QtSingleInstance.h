#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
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

    // The most a later copy may send: files and links, not data.
    static const int MaxMessageBytes = 256 * 1024;

private:
    void readConnection(class QLocalSocket* s);

    std::string m_name;
    QString m_lockPath;
    QString m_serverName;
    std::unique_ptr<QLockFile> m_lock;
    bool m_held = false;
    bool m_other = false;
    QLocalServer m_server;
    ArgumentsHandler m_handler;
};

} // namespace plat
