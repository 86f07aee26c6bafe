#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Window.h"

class FolderChooserPopupButton;

namespace ui {

class WebView;

// A window loaded from its definition by name, as the small windows of the
// client are: its controls are reached by their outlet names ("_okButton",
// "_titleField", ...), which the definition gives them. A control the
// definition lacks is ignored by every call (and reads as empty, hidden and
// unchecked). The backend calls the handlers on the main thread.
class Form {
public:
    virtual ~Form() {}
    virtual std::string definition() const = 0;

    // The window.
    virtual Window& window() = 0;
    virtual void center() = 0;
    // Shown, in front, as the key window.
    virtual void showKey() = 0;
    // A white background with the content inside rounded corners; the
    // window is no longer opaque.
    virtual void setWhiteRounded() = 0;
    // Runs however the window closes (its close box, Escape, close()).
    virtual void onClose(std::function<void()> handler) = 0;
    // Attached to the main window (a sheet); endSheet hides it.
    virtual void beginSheet() = 0;
    virtual void endSheet(int code) = 0;

    // Controls by outlet.
    virtual void setText(const std::string& outlet, const std::string& text) = 0;
    virtual std::string text(const std::string& outlet) const = 0;
    virtual void setToolTip(const std::string& outlet, const std::string& text) = 0;
    virtual void setHidden(const std::string& outlet, bool hidden) = 0;
    virtual bool isHidden(const std::string& outlet) const = 0;
    virtual void setEnabled(const std::string& outlet, bool enabled) = 0;
    virtual bool isEnabled(const std::string& outlet) const = 0;
    // Check boxes and segments.
    virtual void setChecked(const std::string& outlet, bool checked) = 0;
    virtual bool isChecked(const std::string& outlet) const = 0;
    // Number fields.
    virtual void setNumber(const std::string& outlet, long long value) = 0;
    virtual long long number(const std::string& outlet) const = 0;
    // An image of the application by name.
    virtual void setImage(const std::string& outlet, const std::string& name) = 0;
    // A text view that shows a page of HTML; relative links resolve
    // against baseFolder (none when empty).
    virtual void setHtml(const std::string& outlet, const std::string& html, const std::string& baseFolder) = 0;
    // A table's rows, each a list of cells by column; a first cell naming
    // a file extension shows that kind's icon.
    virtual void setRows(const std::string& outlet, const std::vector<std::vector<std::string> >& rows) = 0;
    // The selected row of a table, -1 when none.
    virtual int selectedRow(const std::string& outlet) const = 0;
    // Pop-ups and tabs: the item by index, and the selected item's tag.
    virtual void selectItem(const std::string& outlet, int index) = 0;
    virtual int selectedItem(const std::string& outlet) const = 0;
    virtual int selectedTag(const std::string& outlet) const = 0;
    // The folder pop-up of the window over the controller's button.
    virtual void attachFolderChooser(const std::string& outlet, FolderChooserPopupButton& button) = 0;
    // An embedded web view (null when the definition has none).
    virtual WebView* webView(const std::string& outlet) = 0;
    // A scrolling text view: where it shows its text, how tall the text
    // is drawn without wrapping and how tall its visible part is.
    virtual void scrollTo(const std::string& outlet, double y) = 0;
    virtual double contentHeight(const std::string& outlet) const = 0;
    virtual double visibleHeight(const std::string& outlet) const = 0;

    // A button's click, a table's double click, a field's edit.
    virtual void onAction(const std::string& outlet, std::function<void()> handler) = 0;
    // The modifier keys changed while the window is key.
    virtual void onFlagsChanged(std::function<void(bool shift)> handler) = 0;
};

// Loads window definitions; the client installs the toolkit's, a test its own.
typedef std::function<std::unique_ptr<Form>(const std::string& definition)> FormFactory;
void setFormFactory(FormFactory factory);
// The window of that definition; null without a factory or when the
// factory knows no such definition.
std::unique_ptr<Form> loadForm(const std::string& definition);

} // namespace ui
