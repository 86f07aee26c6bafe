/*
 * Feeds the channel table from the facade and carries a channel's settings to the sheet and back.
 * The view asks for rows and cells through callbacks, and each answer is taken from a newly
 * fetched list, so no copy of the channels is kept here. editRow remembers an address in _feed and
 * fills the sheet; either button closes the sheet and ends in sheetDidEnd, which writes the
 * settings on OK and forgets the address. Changes made here, and the notice of a new channel, are
 * followed by a reload of the table.
 */
#include "RssPreferences.h"

#include <cstdlib>

#include "PreferencesHost.h"
#include "PreferencesWndController.h"
#include "ShellContext.h"

namespace {

// The facade's wide texts are UTF-32; the views show UTF-8.
std::string rssPrefsUtf8(const std::wstring& w)
{
    std::string out;
    // Values from 0x110000 up match no branch and are dropped. U+00E9 takes the two-byte branch:
    // 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
    for (wchar_t wc : w) {
        const unsigned long c = static_cast<unsigned long>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Malformed bytes become U+FFFD.
std::wstring rssPrefsWide(const std::string& s)
{
    std::wstring out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        // The lead byte tells how many bytes follow: 0xC3 >> 5 is 6, so one. A stray continuation
        // byte such as 0x80 fits no pattern and gives -1.
        const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        // The second test catches a sequence cut off by the end of the text, before the loop below
        // would read past it.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits: 0x1F for one extra byte, 0x0F for two, 0x07
        // for three.
        unsigned long c = extra == 0 ? b : (b & (0x3F >> extra));
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char n = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((n & 0xC0) != 0x80)
                ok = false;
            c = (c << 6) | (n & 0x3F);
        }
        // Only the lead byte is skipped, so a good character after it survives: C3 41 becomes
        // U+FFFD and then "A".
        if (!ok) {
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

} // namespace

RssPreferences::RssPreferences(const ViewFactory& factory, PreferencesHost* host) : m_host(host)
{
    // The view is given a reference to m_channelSaveDir, which is declared before m_view and so is
    // built earlier and destroyed later.
    m_view = factory(m_channelSaveDir);
    m_feedTable.setRssPrefs(this);
    ui::RssPaneView::Source source;
    source.rows = [this] { return numberOfRows(); };
    source.cell = [this](int row, int column) { return cellText(row, column); };
    m_view->setSource(source);
    m_view->onEditCell([this](int row) { editRow(row); });
    m_view->onTableKey([this](int keyCode) { return m_feedTable.keyDown(keyCode); });
    m_view->onAction([this](ui::RssPaneView::Action a) {
        switch (a) {
        case ui::RssPaneView::AddUrl: actionAddUrl(); break;
        case ui::RssPaneView::SettingsOK: actionSettingsOK(); break;
        case ui::RssPaneView::SettingsCancel: actionSettingsCancel(); break;
        case ui::RssPaneView::Freq: actionFreq(); break;
        case ui::RssPaneView::ChooseFolder: actionChooseFolder(nullptr); break;
        }
    });
    // The add-channel window tells of a new channel.
    m_feedsChanged = plat::NotificationCenter::defaultCenter().addObserver(
        PreferencesWndController::RSSFeedsChanged, [this](const plat::SettingValue&) { m_view->reloadData(); });
}

// The observer captures this and uses m_view, so it is removed here, before the members are
// destroyed.
RssPreferences::~RssPreferences() { plat::NotificationCenter::defaultCenter().removeObserver(m_feedsChanged); }

void RssPreferences::awakeFromNib()
{
    PreferencesWndController::bindControls(*m_view);
    // A folder picked for a channel is applied by the sheet's OK, never
    // stored as a setting.
    m_channelSaveDir.setParent(this);
    m_channelSaveDir.setKey("");
    m_view->reloadData();
}

int RssPreferences::numberOfRows()
{
    ZVCiCalls* ci = shellContext().ci;
    return ci ? static_cast<int>(ci->getRssSystemInfo().size()) : 0;
}

// A row is valid only against the list of the moment, so rows must not be kept across a change.
// feed is left untouched when the result is false.
bool RssPreferences::feedAtRow(int row, ZVCiFeedRecord& feed)
{
    ZVCiCalls* ci = shellContext().ci;
    if (!ci || row < 0)
        return false;
    const std::vector<ZVCiFeedRecord> feeds = ci->getRssSystemInfo();
    const int count = static_cast<int>(feeds.size());
    if (row >= count)
        return false;
    // The list is read from its end: with three channels, row 0 is element 2 and row 2 is element
    // 0.
    feed = feeds[static_cast<std::size_t>(count - 1 - row)];
    return true;
}

std::string RssPreferences::cellText(int row, int column)
{
    ZVCiFeedRecord f;
    if (!feedAtRow(row, f))
        return std::string();
    switch (column) {
    // A channel without a title is shown by its address, as in the sheet's name.
    case 0: return f.title.empty() ? f.url : rssPrefsUtf8(f.title);
    case 1: return f.subscribed ? "ON" : "Off";
    case 2: return f.keep > 0 ? std::to_string(f.keep) : "All";
    case 3: return f.autoDownload ? "Auto-download" : "Queue in received list";
    default: return std::string();
    }
}

// Each bound belongs to its own step, and values between steps go up to the next: 7200 gives index
// 1, which frequencySeconds turns into 10800 when the sheet is confirmed.
int RssPreferences::frequencyIndex(unsigned seconds)
{
    if (seconds <= 3600)
        return 0;
    if (seconds <= 10800)
        return 1;
    if (seconds <= 43200)
        return 2;
    if (seconds <= 86400)
        return 3;
    return 0;
}

unsigned RssPreferences::frequencySeconds(int index)
{
    switch (index) {
    case 1: return 10800;
    case 2: return 43200;
    case 3: return 86400;
    default: return 3600;
    }
}

void RssPreferences::editRow(int row)
{
    ZVCiFeedRecord f;
    if (!feedAtRow(row, f))
        return;
    _feed = f.url;
    ui::RssPaneView::Settings s;
    s.subscribed = f.subscribed;
    // A keep count of zero or less means no limit: the box is off, the number field empty and the
    // table says "All".
    s.autoDelete = f.keep > 0;
    s.autoDownload = f.autoDownload;
    // The chooser appears only for a channel that already has a folder of its own.
    s.saveDirShown = !f.saveFolder.empty();
    if (s.saveDirShown)
        m_channelSaveDir.setSelectedPath(rssPrefsUtf8(f.saveFolder));
    s.fifo = f.keep > 0 ? std::to_string(f.keep) : std::string();
    s.name = f.title.empty() ? f.url : rssPrefsUtf8(f.title);
    s.frequency = frequencyIndex(f.updateInterval);
    m_view->setSettings(s);
    m_view->beginSettingsSheet();
}

void RssPreferences::actionSettingsOK()
{
    m_view->endSettingsSheet();
    // The sheet is already closed when sheetDidEnd reads the settings, so the view must still
    // return them after endSettingsSheet.
    sheetDidEnd(1);
}

void RssPreferences::actionSettingsCancel()
{
    m_view->endSettingsSheet();
    sheetDidEnd(0);
}

void RssPreferences::sheetDidEnd(int returnCode)
{
    ZVCiCalls* ci = shellContext().ci;
    ZVCiFeedRecord f;
    // Looking the channel up again also fills f, whose folder is needed below.
    if (returnCode == 1 && ci && !_feed.empty() && ci->rssGetFeedInfo(_feed, f)) {
        const ui::RssPaneView::Settings s = m_view->settings();
        ci->rssSetSubscribed(_feed, s.subscribed);
        const int typed = std::atoi(s.fifo.c_str());
        // -1 stands for keeping all. "20" with the box on gives 20; an empty field, text without a
        // leading number or "0" gives -1, as does the box when off.
        const int keep = s.autoDelete && typed != 0 ? typed : -1;
        // With the chooser hidden, the folder from the fresh lookup is written back unchanged,
        // since rssSetFeedOptions takes all options together.
        const std::wstring folder = s.saveDirShown ? rssPrefsWide(m_channelSaveDir.path()) : f.saveFolder;
        ci->rssSetFeedOptions(_feed, s.autoDownload, keep, folder);
        // The reload can come before the interval is set, because no column shows the interval.
        m_view->reloadData();
        ci->rssSetUpdateInterval(_feed, frequencySeconds(s.frequency));
    }
    // Cleared after Cancel as well, so a further call with no new edit changes nothing.
    _feed.clear();
}

void RssPreferences::actionAddUrl()
{
    if (m_host)
        m_host->showAddChannelWindow();
}

void RssPreferences::removeFeedAtIdx(int row)
{
    ZVCiFeedRecord f;
    if (ZVCiCalls* ci = shellContext().ci)
        if (feedAtRow(row, f))
            ci->rssRemoveFeed(f.url);
    m_view->reloadData();
}

void RssPreferences::removeSelectedFeeds()
{
    // By address: each removal moves the rows after it.
    std::vector<std::string> urls;
    // All rows are turned into addresses before the first removal, while they still match the
    // selection.
    for (int row : m_view->selectedRows()) {
        ZVCiFeedRecord f;
        if (feedAtRow(row, f))
            urls.push_back(f.url);
    }
    if (ZVCiCalls* ci = shellContext().ci)
        for (const std::string& url : urls)
            ci->rssRemoveFeed(url);
    m_view->reloadData();
}
