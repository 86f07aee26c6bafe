#pragma once

class RssPreferences;

// The Channels pane's table: Delete and forward-delete remove the selected
// channels; other keys are the table's own.
class RSSTableView {
public:
    static const int DeleteKeyCode = 51;
    static const int ForwardDeleteKeyCode = 117;

    RssPreferences* rssPrefs() const { return _rssPrefs; }
    void setRssPrefs(RssPreferences* prefs) { _rssPrefs = prefs; }
    // True when the key was taken here.
    bool keyDown(int keyCode);

private:
    RssPreferences* _rssPrefs = nullptr;
};
