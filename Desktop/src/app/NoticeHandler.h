#pragma once

// Desktop notifications of the client: "Package Received" when a download
// completes; a click on it reveals the received package and brings the main
// window forward. One shared instance, the notifier's click handler. Main
// thread only.

#include <map>
#include <memory>
#include <string>
#include <vector>

class ZVAppImage;

class NoticeHandler {
public:
    // Registered in this order, all of them also as the default ones; only
    // "Package Received" is posted.
    static const std::vector<std::string>& notificationNames();

    // The shared handler, created on first call; it takes the clicks of
    // the platform's notifier when one is installed.
    static NoticeHandler& instance();
    // Forgets the shared handler (the next instance registers again).
    static void reset();

    // The framework's questions: the application's name and the
    // registration dictionary ("AllNotifications", "DefaultNotifications").
    std::string applicationNameForGrowl() const { return "Zelvo"; }
    std::map<std::string, std::vector<std::string> > registrationDictionaryForGrowl() const;
    bool registered() const { return m_registered; }

    // Posts "Package Received" for a package (its path or name), with the
    // transfer's torrent number as the click context.
    static void notifyWithPackage(const std::string& package, const std::shared_ptr<ZVAppImage>& image,
                                  unsigned context);

    // The click context of a notification, and the click itself.
    static std::string clickContext(const std::string& file, int type, unsigned context);
    void growlNotificationWasClicked(const std::string& clickContext);

private:
    NoticeHandler();
    bool m_registered;
};
