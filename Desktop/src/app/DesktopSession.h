#pragma once

// The desktop client's sign-in: the account of the last sign-in call, kept
// in memory until the service took it, signing out (after the question
// about active uploads), and the silent sign-in that asks every 15 s,
// after the connection was lost, whether the service can be reached again
// and signs in once it can. Main thread only.

#include <atomic>
#include <memory>
#include <string>

#include "RunLoop.h"

class libZelvoController;

class DesktopSession {
public:
    // alive is the bridge's flag, cleared when it goes.
    DesktopSession(libZelvoController& bridge, std::shared_ptr<std::atomic<bool> > alive);
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    void signIn();
    void signOut();
    void loginWithUser(const std::string& user, const std::string& password);
    bool pendingPassword(const std::string& user, std::string& password) const;

    void setSilentLoginTimer();
    void stopSilentLogin();
    void silentLogin();
    // The reachability worker's answer to silentLogin.
    void silentLoginAnswer(bool reachable);
    plat::RunLoop::TimerId silentLoginTimer() const { return m_silentLoginTimer; }

private:
    libZelvoController& m_bridge;
    std::shared_ptr<std::atomic<bool> > m_alive;
    std::string m_pendingUser, m_pendingPassword;
    plat::RunLoop::TimerId m_silentLoginTimer = 0;
    bool m_silentCheckRunning = false;
};
