#pragma once

// The package composer: the files, name, description, recipients, subject,
// message, password and send type the user assembles, the account's
// limits, the size text, the naming rules, and the send path (captcha, the
// checks in order with their alerts, the thumbnail and the hand-over to the
// bridge). The window binds its controls to these values and reports its
// actions here; what the composer asks of the window goes through
// ComposerHost. One composer at a time; main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Window.h"

class ZVTransferState;
namespace ui {
class Window;
}

// What the composer asks of its window and the windows beside it.
class ComposerHost {
public:
    virtual ~ComposerHost() {}
    // The composer window, for its sheets (may be null headless).
    virtual ui::Window* window() = 0;
    // The captcha page as a sheet on the composer: 1 solved, 0 cancelled.
    virtual void beginCaptchaSheet(std::function<void(int)> onEnd) = 0;
    // The sender-identity window.
    virtual void showSenderIdentity() = 0;
    // Brings the composer window to the front.
    virtual void bringForward() = 0;
    // The composer's fields changed; the window shows them again.
    virtual void fieldsChanged() = 0;
    virtual void beep() = 0;
    // Closes the composer window after a send and shows the sent list.
    virtual void closeAfterSend() = 0;
    // The package thumbnail as PNG: the picture (or, for a movie, a frame
    // of it) drawn into the 100 x 75 image at thumbnailRect; a blank image
    // when it cannot be read.
    virtual std::string renderThumbnail(const std::string& path, bool movie) = 0;
    // A new composer that forwards a record, in a window of its own.
    virtual void openForwarded(const ZVTransferState& record);
};

class ComposerWndController {
public:
    // The send types handed to the bridge.
    enum SendType { SendEmail = 0, GetLink = 1, GetCode = 2, Upload = 3 };

    // Replaces the composer, if any, with a new, empty one.
    static ComposerWndController& instance(ComposerHost& host);
    // Opening from a link or another program: an open composer holding a
    // draft comes to the front and discardDraft asks the user; when the
    // draft is kept the answer is null and the composer stays as it was.
    static ComposerWndController* instanceForLink(ComposerHost& host, const std::function<bool()>& discardDraft);
    // The user has put something in the composer.
    bool hasDraft() const;
    // The composer of the process, or null.
    static ComposerWndController* current();
    // Forgets the composer (its window closed).
    static void release();

    explicit ComposerWndController(ComposerHost& host);
    ~ComposerWndController();
    ComposerWndController(const ComposerWndController&) = delete;
    ComposerWndController& operator=(const ComposerWndController&) = delete;

    // Ways of opening.
    void showWindowEmpty();
    void showWindowWithFiles(const std::vector<std::string>& files);
    void showWindowWithFiles(const std::vector<std::string>& files, const std::string& recipients,
                             const std::string& subject, const std::string& message);
    void showWindowForChannel(const std::string& channel, const std::string& token, const std::string& title,
                              const std::string& description);
    void showWindowForwarded(const ZVTransferState& record);
    void setSendType(int type);
    void addFile(const std::string& path);

    // The account's limits, read from the subscription parameters.
    void getSubLimits();
    void calculatePackageSize();
    // The size field's text for a size in bytes and a limit in MB.
    static std::string sizeText(std::uint64_t size, std::int32_t limitMB);
    // The name fields as the user types in one; false when nothing changed.
    void nameTyped(const std::string& text);
    void updateEmailLink();
    void actionClear();
    // The password sheet's OK with the two fields; false when they differ.
    bool setPasswordFields(const std::string& first, const std::string& second);

    // Sending.
    void actionSend();
    void completeActionSend();
    // Where a picture of w x h is drawn in the 100 x 75 thumbnail.
    static ui::Rect thumbnailRect(double w, double h);
    // The process-wide size of the last calculation, in bytes.
    static std::uint64_t packageSize();
    static void setPackageSize(std::uint64_t bytes);

    // The values the window shows and edits.
    std::vector<std::string> files;
    std::string name, description, recipients, subject, message;
    std::string sizeField, senderLine, channel, pubtoken;
    std::uint32_t forwardID = 0;
    bool hasPassword = false;
    std::string password;
    std::uint32_t maxEmail = 25;
    std::int32_t maxPackage = 1024;
    bool allowPass = false;
    int sendType = SendEmail;
    bool userHasChangedTitle = false;
    // The file list, the Clear segment and the name field take input.
    bool filesEditable = true;

private:
    void updateSizeField(const std::string& text);
    void removeUnsafeFiles();
    std::string makeThumbnail() const;

    ComposerHost& m_host;
    std::shared_ptr<bool> m_alive;
    std::uint64_t m_emailObserver;
};
