/*
 * Gives window tests a bridge whose answers they set and whose calls they read, with no client
 * behind it. A test fills the records with add(), sets the public fields that serve as answers,
 * works the window and then looks at calls or asks called(). Deleting a torrent or a record
 * removes it here as well, and starting one makes it active, so a window that looks again sees the
 * change; the other actions on records just leave their text. Those texts are compared whole, so
 * changing their wording breaks the tests that expect them.
 */
#pragma once

// The rest of the client as the windows' tests see it: records kept here
// by torrent number, every call recorded by name ("pauseTorrent 3", ...).

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "WindowBridge.h"
#include "ZVTransferHelpers.h"

namespace zvtest {

class FakeWindowBridge : public WindowBridge {
public:
    std::vector<std::string> calls;
    // Several records may share a torrent number, as a received and a forwarded one do. The map
    // owns them, and their addresses stay the same until they are erased.
    std::multimap<uint32_t, std::unique_ptr<ZVTransferState> > records;
    bool loggedIn = true;
    bool infoWindow = false;
    bool showMainWindowFlag = false;
    bool okToShow = true;
    std::string remaining = "2 minutes";
    std::string rate = "12.0 KB/s";
    std::string logo = "logo_free.png";
    // The model's copy of the facade's password and pause answers.
    std::set<uint32_t> passwordProtected;
    bool allPaused = false;
    bool showDownloads = true;

    // Unregisters itself so that no window reaches a destroyed bridge, but only if it is still the
    // registered one; a bridge set later stays in place.
    ~FakeWindowBridge() override
    {
        if (windowBridge() == this)
            setWindowBridge(nullptr);
    }

    // Two records of one torrent need different transfer ids; with equal ones transferByID() finds
    // the one added first.
    ZVTransferState& add(ZVTransferState::ZVTransferDirection dir, ZVTransferState::ZVTransferStates state,
                         uint32_t tor, uint32_t transId = 1, const std::wstring& name = L"Holiday pictures",
                         double created = 0)
    {
        std::unique_ptr<ZVTransferState> r(new ZVTransferState(L"ann@example.test", name, boost::filesystem::wpath(),
                                                               L"", 0, 0, 1000, 0, dir, state, false, tor, transId));
        r->m_created = created;
        // Taken before the pointer moves into the map. The move changes the owner and not the
        // object, so the reference stays good.
        ZVTransferState& ref = *r;
        records.insert(std::make_pair(tor, std::move(r)));
        return ref;
    }
    // Finds the record by its address. The caller's reference is dead afterwards; a record not
    // kept here is ignored.
    void remove(ZVTransferState& r)
    {
        for (auto it = records.begin(); it != records.end(); ++it)
            if (it->second.get() == &r) {
                // Erasing ends the iterator's life, so the loop must not go on after it.
                records.erase(it);
                return;
            }
    }

    ZVTransferState* transferByID(uint32_t tor, uint32_t transId) override
    {
        // Limits the search to the records of this torrent; an unknown number gives an empty range
        // and so null.
        auto range = records.equal_range(tor);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second->m_transferId == transId)
                return it->second.get();
        return nullptr;
    }
    uint32_t transferCount(uint32_t tor) override { return static_cast<uint32_t>(records.count(tor)); }
    bool isLoggedIn() override { return loggedIn; }
    void pauseTorrent(uint32_t tor) override { record("pauseTorrent", tor); }
    void resumeTorrent(uint32_t tor) override { record("resumeTorrent", tor); }
    void deleteTorrent(uint32_t tor, bool files, bool purge, bool refresh) override
    {
        // A flag adds its word only when set: torrent 3 with files and refresh reads
        // "deleteTorrent 3 files refresh".
        calls.push_back("deleteTorrent " + std::to_string(tor) + (files ? " files" : "") + (purge ? " purge" : "") +
                        (refresh ? " refresh" : ""));
        // Drops every record of the torrent, so pointers to any of them are dead after this.
        records.erase(tor);
    }
    void deleteTransfer(ZVTransferState* r, ZVTransferState::ZVTransferDirection dir, bool refresh) override
    {
        // The text is built first, because remove() destroys the record that r points to. The
        // direction appears as its number.
        calls.push_back("deleteTransfer " + std::to_string(r->m_torrentNumber) + "/" +
                        std::to_string(r->m_transferId) + " dir " + std::to_string(dir) + (refresh ? " refresh" : ""));
        remove(*r);
    }
    void deleteAllTransfers(ZVTransferState::ZVTransferDirection dir, bool refresh) override
    {
        // Logs alone: the records stay, and a test that wants them gone removes them itself.
        calls.push_back("deleteAllTransfers " + std::to_string(dir) + (refresh ? " refresh" : ""));
    }
    void openZelvoFile(const std::string& path, const std::string& type, bool p2p) override
    {
        // The quotes make an empty type visible, as ''.
        calls.push_back("openZelvoFile " + path + " '" + type + "'" + (p2p ? " p2p" : ""));
    }
    void openZelvoFromURL(const std::string& url) override { calls.push_back("openZelvoFromURL " + url); }
    void startTorrent(ZVTransferState* r, const std::string& folder) override
    {
        calls.push_back("startTorrent " + std::to_string(r->m_torrentNumber) + " " + folder);
        r->m_state = ZVTransferState::ZV_ACTIVE;   // as the bridge's start leaves it
    }
    void revealTransfer(ZVTransferState* r) override { record("revealTransfer", r->m_torrentNumber); }
    void openTransfer(ZVTransferState* r) override { record("openTransfer", r->m_torrentNumber); }
    void showTransferError(ZVTransferState* r) override { record("showTransferError", r->m_torrentNumber); }
    // The torrent number plays no part: the one text set in the field answers for every transfer.
    std::string timeRemaining(uint32_t) override { return remaining; }
    std::string uploadRate(uint32_t) override { return rate; }
    bool needsPassword(uint32_t tor) override { return passwordProtected.count(tor) != 0; }
    bool allTransfersPaused() override { return allPaused; }
    bool showsDownloadCount() override { return showDownloads; }
    bool okToShowMainWindow() override { return okToShow; }
    void setShowMainWindow(bool show) override
    {
        showMainWindowFlag = show;
        // Later questions get the new value, as if the choice had been saved, while the flag above
        // shows a test what was last set.
        okToShow = show;
    }
    void showComposerWithFiles(const std::vector<std::string>& paths) override
    {
        std::string s = "showComposerWithFiles";
        for (const std::string& p : paths)
            s += " " + p;
        calls.push_back(s);
    }
    void showComposerForwarded(ZVTransferState* r) override { record("showComposerForwarded", r->m_torrentNumber); }
    void showPackageInfo() override { calls.push_back("showPackageInfo"); }
    bool packageInfoExists() override { return infoWindow; }
    void updatePackageInfo(int mode, ZVTransferState* r) override
    {
        calls.push_back("updatePackageInfo " + std::to_string(mode) + " " + std::to_string(r->m_torrentNumber));
    }
    void showLogLevelWindow() override { calls.push_back("showLogLevelWindow"); }
    void showComposer() override { calls.push_back("showComposer"); }
    void showHelp() override { calls.push_back("showHelp"); }
    void showFeedback() override { calls.push_back("showFeedback"); }
    void showSignInWindow() override { calls.push_back("showSignInWindow"); }
    std::string logoImage() override { return logo; }
    void showSendToWeb(ZVTransferState* r) override { record("showSendToWeb", r->m_torrentNumber); }
    std::wstring senderName() override { return sender; }
    std::wstring sender = L"Bob Sender";

    // Whether a call of that text was made.
    bool called(const std::string& c) const
    {
        // Compares the whole text, so "pauseTorrent 3" is not found in "pauseTorrent 33".
        for (const std::string& s : calls)
            if (s == c)
                return true;
        return false;
    }

private:
    void record(const char* what, uint32_t tor) { calls.push_back(std::string(what) + " " + std::to_string(tor)); }
};

} // namespace zvtest
