/*
 * Builds a row of text buttons and reports a click as the index of its button. Calls for one
 * segment pass through valid(), so a bad index, or a row that Qt has already destroyed, is ignored
 * or gives false or an empty string.
 */
#include "QtSegmentedControl.h"

#include <QHBoxLayout>

#include "QtControls.h"

namespace ui {

QtSegmentedControl::QtSegmentedControl(int segments, QWidget* parent) : m_widget(new QWidget(parent))
{
    QHBoxLayout* row = new QHBoxLayout(m_widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < segments; ++i) {
        QToolButton* b = new QToolButton(m_widget);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setMinimumWidth(64);
        // The index is captured by value, while m_action is read at the click, so onClick() may be
        // called after construction.
        QObject::connect(b, &QToolButton::clicked, m_widget, [this, i]() {
            if (m_action)
                m_action(i);
        });
        row->addWidget(b);
        m_buttons.push_back(b);
    }
    row->addStretch(1);
}

QtSegmentedControl::~QtSegmentedControl()
{
    // A row with a parent is left for that parent to delete.
    if (m_widget && !m_widget->parent())
        delete m_widget;
}

void QtSegmentedControl::setEnabled(bool enabled)
{
    if (m_widget)
        m_widget->setEnabled(enabled);
}

bool QtSegmentedControl::isEnabled() const
{
    return m_widget && m_widget->isEnabled();
}

void QtSegmentedControl::setSegmentEnabled(int s, bool enabled)
{
    if (valid(s))
        m_buttons[s]->setEnabled(enabled);
}

bool QtSegmentedControl::isSegmentEnabled(int s) const
{
    // The segment's own state, whatever the whole control's.
    return valid(s) && m_buttons[s]->isEnabledTo(m_widget);
}

void QtSegmentedControl::setLabel(int s, const std::string& label)
{
    if (valid(s))
        m_buttons[s]->setText(plainTitle(label));
}

std::string QtSegmentedControl::label(int s) const
{
    return valid(s) ? m_buttons[s]->text().replace("&&", "&").toStdString() : std::string();
}

void QtSegmentedControl::setToolTip(int s, const std::string& toolTip)
{
    if (valid(s))
        m_buttons[s]->setToolTip(QString::fromStdString(toolTip).toHtmlEscaped());
}

std::string QtSegmentedControl::toolTip(int s) const
{
    if (!valid(s))
        return std::string();
    QString t = m_buttons[s]->toolTip();
    // The ampersand comes last: a typed "&lt;" is stored as "&amp;lt;", and undoing &amp; first
    // would turn it into "<".
    t.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&#39;", "'").replace("&amp;", "&");
    return t.toStdString();
}

} // namespace ui
