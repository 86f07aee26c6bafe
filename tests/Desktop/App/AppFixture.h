/*
 * Fakes stand in for the engine, the lists, the windows and the system services. Each writes what
 * it is asked as plain strings, which tests compare whole, so the wording and spacing of an entry
 * are part of the contract. AppFixture installs the service fakes in SetUp, and start() later
 * builds the real bridge over the fake engine, lists and windows. Tests then drive the bridge by
 * moving the virtual clock or calling the application model, and read the logs. Only the
 * reachability fake is locked, because it is asked on worker threads.
 */
#pragma once

// The desktop client's bridge and application model over the fakes of our
// layer: a facade that records its calls (the shell's and the model's in
// one engine), lists, windows, alerts, reachability and notifications that
// record what they were asked, on the virtual-time run loop.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "ZVAppTestSupport.h"
#include "DesktopEngine.h"
#include "DesktopFixture.h"
#include "ExpiredWindow.h"
#include "FakeAlertPresenter.h"
#include "LoginWndController.h"
#include "NoticeHandler.h"
#include "NotificationCenter.h"
#include "PackagePasswordWindow.h"
#include "Notifier.h"
#include "PreferencesWndController.h"
#include "Reachability.h"
#include "ShellWindows.h"
#include "TransferListsView.h"
#include "ZVDesktopApp.h"
#include "libZelvoController.h"

namespace zvtest {

// The engine of the headless tests: the fixture's recording facade calls
// for the shell and a recording model facade; every step goes to one log.
class FakeDesktopEngine : public DesktopEngine {
public:
    // Both arguments are kept by reference, so the call recorder and the log must outlive the
    // engine.
    FakeDesktopEngine(FakeZVCiCalls& calls, std::vector<std::string>& log) : m_calls(calls), m_log(log) {}

    // The answer is 0 in each case; a test makes the start fail through ci.result instead, which
    // gives the log initApp, create, destroy.
    int initApp(const std::wstring&, const std::wstring&) override
    {
        m_log.push_back("initApp");
        return 0;
    }
    void create() override
    {
        m_log.push_back("create");
        // Each start gets a fresh model with an empty log, so a test that starts the bridge
        // several times can compare the whole log each time. Pointers to the previous model or its
        // log are dangling from here on.
        model.reset(new ZVAppCiFake());
        created = true;
    }
    // Null before create() and after destroy(), so the bridge meets a missing facade just as it
    // would with an engine that is not running.
    ZVCiCalls* calls() override { return created ? &m_calls : nullptr; }
    ZVAppCi* appCalls() override { return created ? model.get() : nullptr; }
    void registerRestHandler(ZVApp&, const std::string& site) override { m_log.push_back("registerRestHandler " + site); }
    void unregisterRestHandler() override { m_log.push_back("unregisterRestHandler"); }
    void destroy() override
    {
        m_log.push_back("destroy");
        // Only the flag drops; the model object stays, so a test can still read its log after the
        // stop, for example the final saveState() and logout entries.
        created = false;
    }
    void endApp() override { m_log.push_back("endApp"); }

    std::unique_ptr<ZVAppCiFake> model;
    bool created = false;

private:
    FakeZVCiCalls& m_calls;
    std::vector<std::string>& m_log;
};

// Records what the callbacks ask of the lists and the main window; rows
// are kept per list so that the rebuild can be checked.
class RecordingLists : public TransferListsView {
public:
    // Indexed directly by the List value. The records are not owned, and a row may hold null:
    // tests put one in to stand for a row that has no record yet.
    std::vector<ZVTransferState*> rows[3];
    std::vector<std::string> log;
    bool transferring = false;

    std::size_t rowCount(List l) override { return rows[l].size(); }
    ZVTransferState* rowTransfer(List l, std::size_t i) override { return rows[l].at(i); }
    void setRowTransfer(List l, std::size_t i, ZVTransferState* r) override
    {
        // at() throws on an index past the end, before anything is logged, so a rebuild that
        // miscounts its rows fails the test.
        rows[l].at(i) = r;
        add("setTransfer", l, i);
    }
    void addNewTransfer(List l, ZVTransferState* r) override
    {
        rows[l].push_back(r);
        // The logged number is the index of the new row: with one row present, the next one is
        // logged as 1.
        add("addNewTransfer", l, rows[l].size() - 1);
    }
    void removeRow(List l, std::size_t i) override
    {
        rows[l].erase(rows[l].begin() + static_cast<long>(i));
        add("removeRow", l, i);
    }
    void clearSubViews(List l) override
    {
        rows[l].clear();
        add("clearSubViews", l);
    }
    void deleteItem(List l, ZVTransferState* r) override
    {
        for (auto it = rows[l].begin(); it != rows[l].end(); ++it)
            if (*it == r) {
                // Erasing invalidates the iterator, so the loop must end here; only the first row
                // with this record goes.
                rows[l].erase(it);
                break;
            }
        // Logged whether or not a row matched, so the entry alone does not prove a removal; check
        // rows for that.
        add("deleteItem", l);
    }
    void reloadTableView(List l) override { add("reloadTableView", l); }
    void validateButtons(List l) override { add("validateButtons", l); }
    // The number here is a torrent number, not a row index: "update sent 7" means torrent 7.
    void updateTransferStateForContext(List l, unsigned torNo) override { add("update", l, torNo); }
    bool isTransferring() override { return transferring; }
    void bringMainWindowToFront() override { log.push_back("front"); }
    // An empty address, which takes the banner away, is logged as "banner " with its trailing
    // space.
    void setBannerUrl(const std::string& url) override { log.push_back("banner " + url); }
    void refreshAdBanner() override { log.push_back("refreshAdBanner"); }
    void loadOfflineAdBanner() override { log.push_back("offlineBanner"); }
    void showRss() override { log.push_back("showRss"); }

    static const char* name(List l) { return l == Received ? "received" : l == Sent ? "sent" : "channels"; }

private:
    void add(const char* what, List l) { log.push_back(std::string(what) + " " + name(l)); }
    void add(const char* what, List l, std::size_t n)
    {
        log.push_back(std::string(what) + " " + name(l) + " " + std::to_string(n));
    }
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Log of what the bridge asks of the shell's windows, with answers the test sets beforehand:
// opened for a package file, opens for showing a transfer, managed for a cache path, the same for
// all transfers.
class RecordingWindows : public ShellWindows {
public:
    std::vector<std::string> log;
    ZVTransferState* opened = nullptr;
    bool opens = true;
    std::string managed;
    // The bytes of the package file last opened, read while it was opened.
    std::string openedContent;

    void updateDockIconWithOfflineStatus(bool offline) override { log.push_back(offline ? "dock offline" : "dock online"); }
    void showExpiredWindow(const std::wstring& name, unsigned torNo) override
    {
        log.push_back("expired " + ZVDesktopApp::ToUtf8(name) + " " + std::to_string(torNo));
    }
    void showSendToWeb(const std::string& url) override { log.push_back("sendToWeb " + url); }
    void showInterstitialAd(ZVTransferState* r) override { log.push_back("ad " + recordName(r)); }
    void showInformation(const std::string& resource, const std::wstring& title) override
    {
        log.push_back("information " + resource + " " + ZVDesktopApp::ToUtf8(title));
    }
    void showPackageInfoForTransfer(ZVTransferState* r) override { log.push_back("packageInfo " + recordName(r)); }
    void showProxyAuthPanel() override { log.push_back("proxyPanel"); }
    void showComposerWithFiles(const std::vector<std::string>& files) override
    {
        std::string s = "composer";
        for (const auto& f : files)
            s += " " + f;
        log.push_back(s);
    }
    ZVTransferState* openZelvoFile(const std::string& path, const std::string& type, const std::string&, bool p2p,
                                   bool fromStream, const std::string& dest, int* code, unsigned* torNo) override
    {
        // The bytes must be read during the call: the caller deletes its temporary file
        // afterwards, and tests check both the content and that the file is gone.
        openedContent = readFile(path);
        log.push_back("open " + path + " type=" + type + " p2p=" + (p2p ? "1" : "0") + " stream=" +
                      (fromStream ? "1" : "0") + " dest=" + dest + (code ? " quiet" : ""));
        // Both out pointers are optional. A given code pointer also marks the entry "quiet", and
        // the code is ZV_OK even when opened is null. 77 is just a recognisable number that tests
        // look for at the far end.
        if (code)
            *code = ZV_OK;
        if (torNo)
            *torNo = 77;
        return opened;
    }
    void openRSSZelvoFile(const std::string& path, const std::wstring&, const std::string& url, bool start) override
    {
        log.push_back("openRss " + path + " " + url + (start ? " start" : ""));
    }
    void startTorrentWithPath(ZVTransferState* r, const std::string& path) override
    {
        log.push_back("start " + recordName(r) + " " + path);
    }
    bool openTransfer(ZVTransferState* r, bool suppress) override
    {
        // Logged before answering, so an attempt that fails because opens is false still shows in
        // the log.
        log.push_back("openTransfer " + recordName(r) + (suppress ? " quiet" : ""));
        return opens;
    }
    bool revealTransfer(ZVTransferState* r, bool suppress) override
    {
        log.push_back("revealTransfer " + recordName(r) + (suppress ? " quiet" : ""));
        return opens;
    }
    std::string managedPath(ZVTransferState*) override { return managed; }
    std::string managedPathForTorrent(unsigned) override { return managed; }
};

// The expired-package window: what it was told, in one log, and its
// handlers for the test to press.
class FakeExpiredWindow : public ui::ExpiredWindow {
public:
    std::vector<std::string>& log;
    // Empty until the code under test registers its handlers; calling an empty one throws
    // std::bad_function_call.
    std::function<void()> ok, cancel, explain, closed;
    explicit FakeExpiredWindow(std::vector<std::string>& l) : log(l) {}
    void setPackageName(const std::string& n) override { log.push_back("name " + n); }
    void setDescription(const std::string& t) override { log.push_back(t); }
    void setOKHidden(bool h) override { log.push_back(h ? "ok hidden" : "ok shown"); }
    void showKey() override { log.push_back("key"); }
    void close() override
    {
        log.push_back("close");
        // The close handler runs inside close(), after the entry is logged, and is skipped when
        // none was registered.
        if (closed)
            closed();
    }
    void onOK(std::function<void()> h) override { ok = h; }
    void onCancel(std::function<void()> h) override { cancel = h; }
    void onExplain(std::function<void()> h) override { explain = h; }
    void onClose(std::function<void()> h) override { closed = h; }
};

// The package password sheet: the typed password and what it was told.
class FakePasswordWindow : public ui::PackagePasswordWindow {
public:
    // The test sets typed as if the user had entered it; clearPassword() empties it, so a test can
    // see whether the password was wiped.
    std::string typed, sender;
    std::vector<std::string> log;
    std::function<void()> ok, cancel;
    std::string password() const override { return typed; }
    void clearPassword() override { typed.clear(); }
    void setSenderText(const std::string& t) override { sender = t; }
    void beginSheet() override { log.push_back("begin"); }
    void endSheet(int code) override { log.push_back("end " + std::to_string(code)); }
    void onOK(std::function<void()> h) override { ok = h; }
    void onCancel(std::function<void()> h) override { cancel = h; }
};

// Reachable or not, as the test says; asked on the bridge's worker thread.
// The bridge may run two checks at once (the periodic one and the silent
// sign-in's), each on a worker of its own.
class FakeReachability : public plat::Reachability {
public:
    std::atomic<bool> reachable{true};
    std::atomic<int> asked{0};
    bool isReachable(const std::string& host) override
    {
        {
            // Two workers may arrive together, and a string must not be written by one while
            // another thread writes or reads it.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastHost = host;
            m_askedOn = std::this_thread::get_id();
        }
        // Counted after the host and thread are stored, so a test that has waited for the count to
        // rise finds lastHost() and askedOn() already filled in by that check or a later one.
        ++asked;
        return reachable;
    }
    std::string lastHost()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastHost;
    }
    std::thread::id askedOn()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_askedOn;
    }

private:
    std::mutex m_mutex;
    std::string m_lastHost;
    std::thread::id m_askedOn;
};

// Keeps each notification and reports it as delivered; the test plays the user's click by calling
// handler.
class FakeNotifier : public plat::Notifier {
public:
    struct Post {
        std::string title, body, context;
    };
    std::vector<Post> posts;
    ClickHandler handler;
    bool post(const std::string& t, const std::string& b, const std::string& c) override
    {
        posts.push_back(Post{t, b, c});
        return true;
    }
    void onClick(ClickHandler h) override { handler = h; }
};


// A test first sets defaults, ci and facts, then calls start(), since the bridge reads them while
// starting; SetUp itself makes no bridge.
class AppFixture : public DesktopFixture {
protected:
    void SetUp() override
    {
        DesktopFixture::SetUp();
        plat::Services& s = plat::services();
        s.reachability = reach;
        s.notifier = &notifier;
        shellContext().alerts = &alerts;
        PreferencesWndController::registerDefaults();
        for (const char* n : {ZVDesktopApp::LoginComplete, ZVDesktopApp::LoginFailed, ZVDesktopApp::LoggedOut,
                              libZelvoController::CoreDidInitialize}) {
            // Copied into a string that the observer captures by value, because the observer
            // outlives this loop.
            const std::string name = n;
            observers.push_back(plat::NotificationCenter::defaultCenter().addObserver(
                name, [this, name](const plat::SettingValue& v) {
                    // A notification without a value is kept as its bare name, one with a value as
                    // name and text, for example "ZVLoginFailed -10050".
                    posted.push_back(v.isNone() ? name : name + " " + v.toText());
                }));
        }
    }
    void TearDown() override
    {
        // The bridge goes first, while the engine, lists and windows it points to still exist. The
        // observers capture this fixture, so they must be removed before it is destroyed.
        bridge.reset();
        for (auto t : observers)
            plat::NotificationCenter::defaultCenter().removeObserver(t);
        LoginWndController::release();
        LoginWndController::setWindowFactory(nullptr);
        NoticeHandler::reset();
        // Tasks still waiting run now, before the base fixture is taken down.
        loop.runPosted();
        DesktopFixture::TearDown();
    }
    // The bridge starts the engine at once, as the launch does.
    void start()
    {
        // The new bridge is built before reset() destroys the old one, so a test that starts again
        // must call bridge.reset() first or two bridges overlap.
        bridge.reset(new libZelvoController(engine));
        bridge->setLists(&lists);
        bridge->setWindows(&windows);
    }
    // Valid only between start() and the stop: after WillTerminate zvApp() is null, while model()
    // can still be read.
    ZVDesktopApp& app() { return *bridge->zvApp(); }
    ZVAppCiFake& model() { return *engine.model; }
    // A record in the model (which owns it).
    ZVTransferState* addRecord(unsigned torNo, ZVTransferState::ZVTransferDirection dir,
                               ZVTransferState::ZVTransferStates state, const std::wstring& name = L"Holiday")
    {
        // The path is built from the name, so the default record lies at /in/Holiday. The final 1
        // is the second number tests pass to GetTransferByID. Records added later come first in
        // the model's lists.
        auto* t = new ZVTransferState(L"ann@example.test", name, L"/in/" + name, L"", 0, 0, 1, 0, dir, state, false,
                                      torNo, 1);
        t->m_packageName = name;
        app().AddTransfer(t, false, false);
        return t;
    }
    // The model's cancels of engine transfers, in order.
    std::vector<std::string> modelCancels()
    {
        std::vector<std::string> out;
        for (const std::string& l : model().log)
            if (l.compare(0, 14, "cancelTransfer") == 0)
                out.push_back(l);
        return out;
    }
    // Runs the posted tasks until cond holds (the reachability worker
    // answers through them).
    template <class Cond>
    bool settle(Cond cond)
    {
        // Posted tasks run before each look at the condition, on the test's own thread. The
        // virtual clock is not advanced here, so no timer comes due through waiting; false means
        // the wait gave up.
        return waitUntil([&] {
            loop.runPosted();
            return cond();
        }, 5000);
    }
    size_t count(const std::vector<std::string>& v, const std::string& s)
    {
        return static_cast<size_t>(std::count(v.begin(), v.end(), s));
    }

    // Declared before engine, which takes a reference to it.
    std::vector<std::string> engineLog;
    FakeDesktopEngine engine{ci, engineLog};
    ui::FakeAlertPresenter alerts;
    RecordingLists lists;
    RecordingWindows windows;
    std::shared_ptr<FakeReachability> reach = std::make_shared<FakeReachability>();
    FakeNotifier notifier;
    std::vector<std::string> posted;
    std::vector<plat::NotificationCenter::Token> observers;
    // Declared last, so it is destroyed before the fakes it uses even if TearDown did not reset
    // it.
    std::unique_ptr<libZelvoController> bridge;
};

} // namespace zvtest
