#pragma once

#include <QObject>

#include "Application.h"
#include "QtPainter.h"

namespace ui {

// The application state from Qt: active while one of its windows has the
// focus; each change is posted to the default notification center.
class QtApplication : public QObject, public Application {
    Q_OBJECT
public:
    explicit QtApplication(const std::string& imageFolder, QObject* parent = nullptr);
    bool isActive() const override;
    ImageLoader& images() override { return m_images; }

private:
    QtImageLoader m_images;
    bool m_active;
};

} // namespace ui
