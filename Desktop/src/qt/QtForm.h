#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <string>

#include "Form.h"
#include "QtFolderDialog.h"
#include "QtWindow.h"

class QLayout;

namespace ui {

class ImageLoader;
class QtWebView;

// A window definition on Qt: a top-level widget whose controls are
// registered under their outlet names. Each kind of widget answers the
// calls that fit it (a label or button its text, a check box its state, a
// table its rows, ...); the rest are ignored. The window is deleted with
// the form; its close reaches the close handler however it happens.
class QtForm : public QObject, public Form {
    Q_OBJECT
public:
    QtForm(const std::string& definition, ImageLoader* images);
    ~QtForm() override;

    // Building the definition.
    QWidget* root() const { return m_root; }
    // Registers a control; returns it.
    template <class W>
    W* add(const std::string& outlet, W* widget)
    {
        widget->setObjectName(QString::fromStdString(outlet));
        m_outlets[outlet] = widget;
        connectAction(outlet, widget);
        return widget;
    }
    // A web view under an outlet, restricted (no files, no downloads saved,
    // no windows of its own).
    QtWebView* addWebView(const std::string& outlet, QWidget* parent);
    QWidget* widget(const std::string& outlet) const;

    std::string definition() const override { return m_definition; }
    Window& window() override { return m_window; }
    void center() override;
    void showKey() override;
    void setWhiteRounded() override;
    void onClose(std::function<void()> handler) override { m_closed = std::move(handler); }
    void beginSheet() override;
    void endSheet(int code) override;

    void setText(const std::string& outlet, const std::string& text) override;
    std::string text(const std::string& outlet) const override;
    void setToolTip(const std::string& outlet, const std::string& text) override;
    void setHidden(const std::string& outlet, bool hidden) override;
    bool isHidden(const std::string& outlet) const override;
    void setEnabled(const std::string& outlet, bool enabled) override;
    bool isEnabled(const std::string& outlet) const override;
    void setChecked(const std::string& outlet, bool checked) override;
    bool isChecked(const std::string& outlet) const override;
    void setNumber(const std::string& outlet, long long value) override;
    long long number(const std::string& outlet) const override;
    void setImage(const std::string& outlet, const std::string& name) override;
    void setHtml(const std::string& outlet, const std::string& html, const std::string& baseFolder) override;
    void setRows(const std::string& outlet, const std::vector<std::vector<std::string> >& rows) override;
    int selectedRow(const std::string& outlet) const override;
    void selectItem(const std::string& outlet, int index) override;
    int selectedItem(const std::string& outlet) const override;
    int selectedTag(const std::string& outlet) const override;
    void attachFolderChooser(const std::string& outlet, FolderChooserPopupButton& button) override;
    WebView* webView(const std::string& outlet) override;
    void scrollTo(const std::string& outlet, double y) override;
    double contentHeight(const std::string& outlet) const override;
    double visibleHeight(const std::string& outlet) const override;
    void onAction(const std::string& outlet, std::function<void()> handler) override;
    void onFlagsChanged(std::function<void(bool)> handler) override { m_flags = std::move(handler); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void connectAction(const std::string& outlet, QWidget* widget);
    void runAction(const std::string& outlet);

    std::string m_definition;
    ImageLoader* m_images;
    QPointer<QWidget> m_root;
    QtWindow m_window;
    std::map<std::string, QPointer<QWidget> > m_outlets;
    std::map<std::string, std::unique_ptr<QtWebView> > m_webViews;
    std::map<std::string, std::function<void()> > m_actions;
    std::function<void()> m_closed;
    std::function<void(bool)> m_flags;
    bool m_closing = false;
    // The folder pop-up's open panel, given to the controller's button
    // while the window lives.
    QtFolderDialog m_folderDialog;
    FolderChooserPopupButton* m_chooser = nullptr;
};

} // namespace ui
