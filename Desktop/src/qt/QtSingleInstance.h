#pragma once

#include <QHash>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <memory>

#include "ForwardedArguments.h"
#include "SingleInstance.h"

namespace plat {

// One copy per user and name: a lock file in the runtime folder, and a local
// socket beside it over which later copies forward their arguments
// (ForwardedArguments), whatever their size.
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
    // What each later copy has sent so far.
    QHash<class QLocalSocket*, ForwardedArguments> m_pending;
};

} // namespace plat
