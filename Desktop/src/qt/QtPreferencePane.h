#pragma once

#include <QPointer>
#include <QWidget>
#include <string>
#include <vector>

#include "PreferencesWindow.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace ui {

// What every Qt preference pane has: its widget, of a fixed size (the
// pane's loaded frame), and the controls bound to settings keys. A value
// set by code is shown without being reported back; a change by the user
// is reported once.
class QtPreferencePane {
public:
    QtPreferencePane(int width, int height);
    virtual ~QtPreferencePane();
    QtPreferencePane(const QtPreferencePane&) = delete;
    QtPreferencePane& operator=(const QtPreferencePane&) = delete;

    QWidget* widget() const { return m_widget; }
    // The widget of a pane view of this backend; null for another view.
    static QWidget* widgetOf(PreferencePaneView* view);

    void bindCheckBox(const std::string& key, QCheckBox* box);
    // A number field: the integer typed, none when it holds none.
    void bindNumber(const std::string& key, QSpinBox* field);
    void bindText(const std::string& key, QLineEdit* field);

    std::vector<std::string> boundKeysList() const;
    void setBound(const std::string& key, const plat::SettingValue& value);
    plat::SettingValue bound(const std::string& key) const;
    void onBoundChange(BoundControls::ChangeHandler handler) { m_handler = std::move(handler); }
    // Tells the handler of a user's change of key.
    void reportBound(const std::string& key);

protected:
    QPointer<QWidget> m_widget;

private:
    enum Kind { Check, Number, Text };
    struct Control {
        std::string key;
        Kind kind;
        QWidget* widget;
    };
    const Control* find(const std::string& key) const;
    std::vector<Control> m_controls;
    BoundControls::ChangeHandler m_handler;
    bool m_setting = false;
};

// A pane view of one kind with its bound controls and size answered by
// QtPreferencePane.
template <class View>
class QtPaneOf : public View, public QtPreferencePane {
public:
    QtPaneOf(int width, int height) : QtPreferencePane(width, height) {}
    std::vector<std::string> boundKeys() const override { return boundKeysList(); }
    void setBoundValue(const std::string& key, const plat::SettingValue& v) override { setBound(key, v); }
    plat::SettingValue boundValue(const std::string& key) const override { return bound(key); }
    void onBoundValueChanged(BoundControls::ChangeHandler h) override { onBoundChange(std::move(h)); }
    double width() const override { return m_widget ? m_widget->width() : 0; }
    double height() const override { return m_widget ? m_widget->height() : 0; }
};

} // namespace ui
