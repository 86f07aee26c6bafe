#pragma once

#include <QLabel>
#include <QPointer>
#include <QTabWidget>

#include "Widgets.h"

namespace ui {

class ImageLoader;

// Our widget over a Qt widget (not owned).
class QtWidget : public Widget {
public:
    explicit QtWidget(QWidget* w) : m_widget(w) {}
    void setHidden(bool hidden) override { if (m_widget) m_widget->setHidden(hidden); }
    bool isHidden() const override { return !m_widget || m_widget->isHidden(); }
    void setEnabled(bool enabled) override { if (m_widget) m_widget->setEnabled(enabled); }
    bool isEnabled() const override { return m_widget && m_widget->isEnabled(); }

private:
    QPointer<QWidget> m_widget;
};

// An image view over a label that shows a named image of the application.
class QtImageView : public ImageView {
public:
    QtImageView(QLabel* label, ImageLoader* images) : m_label(label), m_images(images) {}
    void setImage(const std::string& name) override;
    std::string image() const override { return m_name; }

private:
    QPointer<QLabel> m_label;
    ImageLoader* m_images;
    std::string m_name;
};

// Tabs over a tab widget (not owned).
class QtTabView : public TabView {
public:
    explicit QtTabView(QTabWidget* tabs);
    int count() const override { return m_tabs ? m_tabs->count() : 0; }
    void selectTab(int index) override;
    int selectedTab() const override { return m_tabs ? m_tabs->currentIndex() : -1; }
    void onSelect(std::function<void(int)> handler) override { m_handler = handler; }

private:
    QPointer<QTabWidget> m_tabs;
    std::function<void(int)> m_handler;
};

} // namespace ui
