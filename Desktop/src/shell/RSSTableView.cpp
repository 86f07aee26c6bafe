/*
 * Turns the two delete keys into removals; they count as taken even without a pane.
 */
#include "RSSTableView.h"

#include "RssPreferences.h"

bool RSSTableView::keyDown(int keyCode)
{
    if (keyCode != DeleteKeyCode && keyCode != ForwardDeleteKeyCode)
        return false;
    if (_rssPrefs)
        _rssPrefs->removeSelectedFeeds();
    return true;
}
