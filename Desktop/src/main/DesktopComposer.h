#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ComposerWndController.h"

class CaptchaWndController;
class DesktopWindowBridge;
class ZVTransferState;
namespace ui {
class QtCaptchaSheet;
class QtComposerWindow;
class QtSenderIdentityWindow;
} // namespace ui

// The composer of the running client: the Qt composer window bound to the
// composer's values (ComposerWndController), its layout by send type, its
// toolbar, password and description sheets and drawer, the captcha sheet
// and the sender-identity window it opens, and the package thumbnail.
// Every opening replaces the composer and its window with new ones; the
// window's close (by the user or after a send) saves its frame and lets
// the composer go. Lives for the run. Main thread only.
class DesktopComposer : public ComposerHost {
public:
    DesktopComposer();
    ~DesktopComposer() override;
    DesktopComposer(const DesktopComposer&) = delete;
    DesktopComposer& operator=(const DesktopComposer&) = delete;

    // Forwards from the lists open in this composer (undone when it goes).
    void install(DesktopWindowBridge& windows);
    // The composer of the process, null while none exists.
    static DesktopComposer* instance();

    // Ways of opening.
    void showComposerWithFiles(const std::vector<std::string>& files);
    void showComposerWithFiles(const std::vector<std::string>& files, const std::string& recipients,
                               const std::string& subject, const std::string& message);
    void showComposerEmpty(int sendType);
    void showComposerForChannel(const std::string& channel, const std::string& token, const std::string& title,
                                const std::string& description);
    void showComposerForwarded(const ZVTransferState& record);
    // Opening from a "zelvo:" link: an open composer holding a draft comes
    // to the front and the user is asked before it is replaced; false when
    // the draft is kept.
    bool composeFromLink(const std::string& recipients, const std::string& subject, const std::string& message);
    bool composeForChannelFromLink(const std::string& channel, const std::string& token, const std::string& title,
                                   const std::string& description);

    // The window of the open composer, null when none is open.
    ui::QtComposerWindow* qtWindow() const { return m_window.get(); }
    ui::QtCaptchaSheet* captchaSheet() const { return m_captchaSheet.get(); }
    ui::QtSenderIdentityWindow* senderIdentityWindow() const { return m_identity.get(); }

    // ComposerHost
    ui::Window* window() override;
    void beginCaptchaSheet(std::function<void(int)> onEnd) override;
    void showSenderIdentity() override;
    void bringForward() override;
    void fieldsChanged() override;
    void beep() override;
    void closeAfterSend() override;
    std::string renderThumbnail(const std::string& path, bool movie) override;
    void openForwarded(const ZVTransferState& record) override { showComposerForwarded(record); }

    // The thumbnail of a picture's bytes (or a movie frame's): drawn into the
    // 100 x 75 image where the composer puts it, as PNG; a blank image when
    // the bytes are no picture.
    static std::string thumbnailPng(const std::string& imageBytes);

private:
    ComposerWndController& open();
    // The controller just made, with a new window.
    ComposerWndController& openWith(ComposerWndController& c);
    // A composer for a link, or null when the user keeps the draft.
    ComposerWndController* openForLink();
    void bind();
    void updateFromSendType(const ComposerWndController& c);
    void windowClosed();
    void dropWindow();
    void showPasswordSheet();
    void showDescriptionSheet();

    std::unique_ptr<ui::QtComposerWindow> m_window;
    std::unique_ptr<ui::QtCaptchaSheet> m_captchaSheet;
    std::unique_ptr<CaptchaWndController> m_captcha;
    std::unique_ptr<ui::QtSenderIdentityWindow> m_identity;
    DesktopWindowBridge* m_installed = nullptr;
    // The open composer forwards a plain BitTorrent download.
    bool m_bitTorrentForward = false;
    bool m_pushing = false;
    std::shared_ptr<bool> m_alive;
};
