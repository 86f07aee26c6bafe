#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>

#include "QtControls.h"
#include "QtRowList.h"
#include "QtSegmentedControl.h"
#include "QtWebView.h"
#include "QtWidgets.h"
#include "QtWindow.h"

class QLabel;
class QTabWidget;

namespace ui {

class ImageLoader;

// The main window's definition on Qt: a toolbar with the edition logo,
// three tabs (received, sent, channels) each showing a row list, a control
// group of four buttons under the tabs for each list, and the banner's
// restricted web view at the bottom edge. The lists draw from the three
// row sources (not owned).
class QtMainWindow {
public:
    enum { Received = 0, Sent = 1, Channels = 2 };
    // Hidden keys: Control and Shift held, the key's control character; true when taken.
    typedef std::function<bool(bool control, bool shift, const std::string& characters)> KeyHandler;

    QtMainWindow(RowSource& received, RowSource& sent, RowSource& channels, ImageLoader* images);
    ~QtMainWindow();
    QtMainWindow(const QtMainWindow&) = delete;
    QtMainWindow& operator=(const QtMainWindow&) = delete;

    QMainWindow* widget() { return m_window; }
    Window& window() { return *m_uiWindow; }
    TabView& tabs() { return *m_tabView; }
    Toolbar& toolbar() { return *m_toolbar; }
    WebView& banner() { return *m_banner; }
    ImageView& logo() { return *m_logo; }
    QtRowList& list(int which) { return *m_lists[which]; }
    QtSegmentedControl& controls(int which) { return *m_controls[which]; }
    Widget& controlGroup(int which) { return *m_groups[which]; }
    QtWebView& bannerView() { return *m_banner; }
    void setKeyHandler(KeyHandler handler) { m_keys = handler; }
    bool handleKey(int qtKey, bool control, bool shift, const std::string& text);

private:
    QMainWindow* m_window;
    std::unique_ptr<QtWindow> m_uiWindow;
    std::unique_ptr<QtTabView> m_tabView;
    std::unique_ptr<QtToolbar> m_toolbar;
    std::unique_ptr<QtWebView> m_banner;
    std::unique_ptr<QtImageView> m_logo;
    std::unique_ptr<QtRowList> m_lists[3];
    std::unique_ptr<QtSegmentedControl> m_controls[3];
    std::unique_ptr<QtWidget> m_groups[3];
    KeyHandler m_keys;
};

} // namespace ui
