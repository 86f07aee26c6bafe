/*
 * Stands in for a real window by keeping one record per outlet name, which the code under test
 * writes through the Form calls and a test reads or edits through c() and get(). Control flows
 * back when the test calls click() or userCloses(), which run the handlers registered earlier.
 * FakeFormFactory makes such forms for the code that asks for one and remembers the latest of each
 * definition. A flag shared between the two, set by the form's destructor, tells whether the
 * remembered pointer can still be used.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Form.h"
#include "WebView.h"
#include "Widgets.h"

namespace ui {

// A window definition of the headless tests: every outlet exists on first
// use and keeps what it was given; click() runs an outlet's action as the
// user's click would (nothing while it is hidden or disabled).
class FakeForm : public Form {
public:
    // One record serves every kind of outlet, so most members stay unused for a given one. The
    // defaults describe an untouched control: shown, enabled, no row selected (-1), the first item
    // selected (0).
    struct Control {
        std::string text, toolTip, image, html, baseFolder;
        bool hidden = false, enabled = true, checked = false;
        long long number = 0;
        std::vector<std::vector<std::string> > rows;
        int selectedRow = -1, selectedItem = 0;
        std::vector<int> tags;   // of a pop-up's items; the index when none
        double scroll = 0, contentHeight = 0, visibleHeight = 0;
        std::function<void()> action;
        // Borrowed from attachFolderChooser(); the form never deletes it.
        FolderChooserPopupButton* chooser = nullptr;
    };

    explicit FakeForm(const std::string& definition) : m_definition(definition) {}
    ~FakeForm() override
    {
        // The flag is shared with the caller of watch(), so it can still be read after the form is
        // gone.
        if (m_gone)
            *m_gone = true;
    }
    std::string definition() const override { return m_definition; }
    Window& window() override { return m_window; }
    void center() override { ++centred; }
    void showKey() override
    {
        m_window.show();
        ++keyed;
    }
    void setWhiteRounded() override { whiteRounded = true; }
    void onClose(std::function<void()> h) override { m_closed = std::move(h); }
    void beginSheet() override
    {
        sheet = true;
        m_window.show();
    }
    // Clears the visible flag directly instead of calling close(), so ending a sheet does not run
    // the onClose() handler.
    void endSheet(int code) override
    {
        sheet = false;
        sheetCode = code;
        m_window.visible = false;
    }

    // The setters go through c(), which adds a missing outlet; the getters go through get(), which
    // leaves the map as it is. None of them runs the outlet's action.
    void setText(const std::string& o, const std::string& t) override { c(o).text = t; }
    std::string text(const std::string& o) const override { return get(o).text; }
    void setToolTip(const std::string& o, const std::string& t) override { c(o).toolTip = t; }
    void setHidden(const std::string& o, bool h) override { c(o).hidden = h; }
    bool isHidden(const std::string& o) const override { return get(o).hidden; }
    void setEnabled(const std::string& o, bool e) override { c(o).enabled = e; }
    bool isEnabled(const std::string& o) const override { return get(o).enabled; }
    void setChecked(const std::string& o, bool v) override { c(o).checked = v; }
    bool isChecked(const std::string& o) const override { return get(o).checked; }
    void setNumber(const std::string& o, long long v) override { c(o).number = v; }
    long long number(const std::string& o) const override { return get(o).number; }
    void setImage(const std::string& o, const std::string& n) override { c(o).image = n; }
    void setHtml(const std::string& o, const std::string& h, const std::string& b) override
    {
        c(o).html = h;
        c(o).baseFolder = b;
    }
    void setRows(const std::string& o, const std::vector<std::vector<std::string> >& r) override { c(o).rows = r; }
    int selectedRow(const std::string& o) const override { return get(o).selectedRow; }
    void selectItem(const std::string& o, int i) override { c(o).selectedItem = i; }
    int selectedItem(const std::string& o) const override { return get(o).selectedItem; }
    // With tags {10, 20}, item 1 gives 20, while item 2 is past the end and gives its own index 2.
    // A selection of -1 also comes back unchanged.
    int selectedTag(const std::string& o) const override
    {
        const Control& k = get(o);
        if (k.selectedItem >= 0 && static_cast<size_t>(k.selectedItem) < k.tags.size())
            return k.tags[static_cast<size_t>(k.selectedItem)];
        return k.selectedItem;
    }
    void attachFolderChooser(const std::string& o, FolderChooserPopupButton& b) override { c(o).chooser = &b; }
    // The first call for an outlet creates its view and later calls return the same one. The form
    // owns it, so the pointer is good only as long as the form.
    WebView* webView(const std::string& o) override
    {
        std::unique_ptr<FakeWebView>& v = m_webViews[o];
        if (!v)
            v.reset(new FakeWebView());
        return v.get();
    }
    // Keeps y as given, without limiting it to the content. The two heights below are plain values
    // that a test sets through c().
    void scrollTo(const std::string& o, double y) override { c(o).scroll = y; }
    double contentHeight(const std::string& o) const override { return get(o).contentHeight; }
    double visibleHeight(const std::string& o) const override { return get(o).visibleHeight; }
    void onAction(const std::string& o, std::function<void()> h) override { c(o).action = std::move(h); }
    void onFlagsChanged(std::function<void(bool)> h) override { flags = std::move(h); }

    // The test's side.
    Control& c(const std::string& o) { return m_controls[o]; }
    const Control& get(const std::string& o) const
    {
        // Static because a reference to it is returned. An outlet nobody has touched therefore
        // reads as an enabled, visible, empty control.
        static const Control none;
        auto it = m_controls.find(o);
        return it == m_controls.end() ? none : it->second;
    }
    // The cast holds because webView() puts nothing but FakeWebView objects into the map.
    FakeWebView& web(const std::string& o) { return static_cast<FakeWebView&>(*webView(o)); }
    // The user's click: nothing on a hidden or disabled control.
    bool click(const std::string& o)
    {
        Control& k = c(o);
        if (k.hidden || !k.enabled || !k.action)
            return false;
        // A copy, so the running function survives if the form and its records are destroyed under
        // it. For the same reason neither k nor a member is used after the call.
        std::function<void()> a = k.action;
        a();   // may close and so release the controller
        return true;
    }
    // The user closes the window with its close box.
    void userCloses() { m_window.close(); }
    bool visible() const { return m_window.visible; }
    const std::string& title() const { return m_window.title; }
    // Set when the form is destroyed.
    void watch(std::shared_ptr<bool> gone) { m_gone = std::move(gone); }

    int centred = 0, keyed = 0;
    bool whiteRounded = false, sheet = false;
    int sheetCode = -1;
    std::function<void(bool)> flags;

private:
    // The window closes through our layer's window too: close() on it runs
    // the close handler as the toolkit's close would.
    class ClosingWindow : public FakeWindow {
    public:
        // Stores the reference and nothing more, since the form is still being constructed at this
        // point.
        explicit ClosingWindow(FakeForm& f) : m_form(f) {}
        void close() override
        {
            // Read before the base close can change it: the handler is due only when the window
            // was open at the call.
            const bool was = visible;
            FakeWindow::close();
            // Kept as the last step, because the handler may destroy the form and this window is a
            // member of it.
            if (was)
                m_form.runClosed();
        }

    private:
        FakeForm& m_form;
    };
    void runClosed()
    {
        if (m_closed) {
            std::function<void()> h = m_closed;
            h();
        }
    }

    std::string m_definition;
    ClosingWindow m_window{*this};
    std::map<std::string, Control> m_controls;
    std::map<std::string, std::unique_ptr<FakeWebView> > m_webViews;
    std::function<void()> m_closed;
    std::shared_ptr<bool> m_gone;
};

// Installs a factory of fake windows and keeps the last one of each
// definition while it lives.
class FakeFormFactory {
public:
    // The installed function captures this object's address, so the factory has to stay in place
    // while forms are being loaded.
    FakeFormFactory()
    {
        setFormFactory([this](const std::string& d) {
            std::unique_ptr<FakeForm> f(new FakeForm(d));
            Entry& e = m_last[d];
            e.form = f.get();
            // A new flag for each form. If forms of one definition shared a flag, destroying an
            // older one would mark the newer one as gone too.
            e.gone = std::make_shared<bool>(false);
            f->watch(e.gone);
            ++loaded[d];
            return std::unique_ptr<Form>(std::move(f));
        });
    }
    // Replaces the function that points at this object before the object disappears.
    ~FakeFormFactory() { setFormFactory(FormFactory()); }
    // The last window of a definition, null once it was destroyed.
    FakeForm* last(const std::string& d)
    {
        // Uses find() because operator[] would add an entry whose gone pointer is null, and the
        // next line dereferences it.
        auto it = m_last.find(d);
        return it == m_last.end() || *it->second.gone ? nullptr : it->second.form;
    }
    // How many forms of each definition were made; destroying a form does not lower the count.
    std::map<std::string, int> loaded;

private:
    struct Entry {
        FakeForm* form = nullptr;
        std::shared_ptr<bool> gone;
    };
    std::map<std::string, Entry> m_last;
};

} // namespace ui
