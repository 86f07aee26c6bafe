#pragma once

#include <QWidget>

#include "View.h"

namespace ui {

// A widget that shows one of our views: it draws the view on every paint
// and repaints when the view asks. The view is not owned.
class QtViewHost : public QWidget {
    Q_OBJECT
public:
    explicit QtViewHost(View& view, QWidget* parent = nullptr);
    ~QtViewHost() override;
    View& view() { return m_view; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    View& m_view;
};

} // namespace ui
