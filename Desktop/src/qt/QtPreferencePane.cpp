/*
 * Ties check boxes, number fields and text fields to settings keys and moves values both ways. A
 * bind call records the control and connects its signal; a change by the user goes through
 * reportBound, which reads the control again and hands key and value to the handler. setBound goes
 * the other way, with m_setting raised so that its own change is not reported.
 */
#include "QtPreferencePane.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>

namespace ui {

QtPreferencePane::QtPreferencePane(int width, int height) : m_widget(new QWidget())
{
    m_widget->setFixedSize(width, height);
}

QtPreferencePane::~QtPreferencePane()
{
    // A parent widget may already have deleted this one, in which case the QPointer is null.
    // Deleting it here also deletes its child controls and their connections.
    if (m_widget) {
        m_widget->hide();
        m_widget->setParent(nullptr);
        delete m_widget;
    }
}

QWidget* QtPreferencePane::widgetOf(PreferencePaneView* view)
{
    // The view and QtPreferencePane are separate bases of QtPaneOf, so this casts sideways and has
    // to be a dynamic_cast. A null view gives null.
    QtPreferencePane* p = dynamic_cast<QtPreferencePane*>(view);
    return p ? p->widget() : nullptr;
}

void QtPreferencePane::bindCheckBox(const std::string& key, QCheckBox* box)
{
    m_controls.push_back(Control{key, Check, box});
    QObject::connect(box, &QCheckBox::toggled, box, [this, key](bool) { reportBound(key); });
}

void QtPreferencePane::bindNumber(const std::string& key, QSpinBox* field)
{
    m_controls.push_back(Control{key, Number, field});
    QObject::connect(field, QOverload<int>::of(&QSpinBox::valueChanged), field, [this, key](int) { reportBound(key); });
}

void QtPreferencePane::bindText(const std::string& key, QLineEdit* field)
{
    m_controls.push_back(Control{key, Text, field});
    // textEdited comes only from typing, unlike toggled and valueChanged, which also fire when
    // code sets the value.
    QObject::connect(field, &QLineEdit::textEdited, field, [this, key](const QString&) { reportBound(key); });
}

std::vector<std::string> QtPreferencePane::boundKeysList() const
{
    std::vector<std::string> keys;
    for (const Control& c : m_controls)
        keys.push_back(c.key);
    return keys;
}

const QtPreferencePane::Control* QtPreferencePane::find(const std::string& key) const
{
    // If a key is bound twice, the first control is the one read and written. The returned pointer
    // goes into the vector, so it must not be kept across another bind call.
    for (const Control& c : m_controls)
        if (c.key == key)
            return &c;
    return nullptr;
}

void QtPreferencePane::setBound(const std::string& key, const plat::SettingValue& value)
{
    const Control* c = find(key);
    if (!c)
        return;
    // The signals arrive inside the setter calls, so the flag needs to be up only for their
    // duration. A spin box limits the value to its range: 500 in a box that ends at 100 shows 100,
    // and that correction is not reported either.
    m_setting = true;
    switch (c->kind) {
    case Check: static_cast<QCheckBox*>(c->widget)->setChecked(value.toFlag()); break;
    case Number: static_cast<QSpinBox*>(c->widget)->setValue(static_cast<int>(value.toInteger())); break;
    case Text: static_cast<QLineEdit*>(c->widget)->setText(QString::fromStdString(value.toText())); break;
    }
    m_setting = false;
}

plat::SettingValue QtPreferencePane::bound(const std::string& key) const
{
    const Control* c = find(key);
    if (!c)
        return plat::SettingValue();
    // The casts rely on each bind function storing the kind that matches its widget. A new kind
    // needs a case here and in setBound.
    switch (c->kind) {
    case Check: return plat::SettingValue::flag(static_cast<QCheckBox*>(c->widget)->isChecked());
    case Number: return plat::SettingValue::integer(static_cast<QSpinBox*>(c->widget)->value());
    case Text: {
        const QString t = static_cast<QLineEdit*>(c->widget)->text();
        // An emptied field removes the setting.
        return t.isEmpty() ? plat::SettingValue() : plat::SettingValue::text(t.toStdString());
    }
    }
    return plat::SettingValue();
}

void QtPreferencePane::reportBound(const std::string& key)
{
    if (m_setting || !m_handler)
        return;
    m_handler(key, bound(key));
}

} // namespace ui
