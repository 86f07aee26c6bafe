#pragma once

#include <QMessageBox>

#include "Alert.h"

namespace ui {

class ImageLoader;

// Alerts as message boxes: modal ones wait in a nested event loop, sheets
// are window-modal on their window. Every text is plain text.
class QtAlertPresenter : public AlertPresenter {
public:
    explicit QtAlertPresenter(ImageLoader* images = nullptr) : m_images(images) {}
    int runModal(const AlertSpec& alert) override;
    void beginSheet(const AlertSpec& alert, Window* parent, std::function<void(int)> onEnd) override;
    // The box of an alert, its buttons in order (the first the default).
    QMessageBox* createBox(const AlertSpec& alert, QWidget* parent) const;
    // 1000 + the index of the pressed button of a box made by createBox.
    static int buttonCode(QMessageBox* box);
    // Ends the sheets open on `window` as if their escape button was
    // pressed: a window the program closes takes its sheets with it (the
    // toolkit refuses to close a window that a sheet blocks).
    static void endSheets(QWidget* window);

private:
    // The widget of one of our Qt windows, or null.
    static QWidget* widgetOf(Window* window);
    static void fitToText(QMessageBox* box, const AlertSpec& alert, QWidget* parent);
    ImageLoader* m_images;
};

} // namespace ui
