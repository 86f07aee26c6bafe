#pragma once

#include <string>

namespace ui {

class ImageLoader;

// The application object of the toolkit: whether it is the active one.
// Becoming and resigning active are posted to the default notification
// center under these names.
class Application {
public:
    static const char* const DidBecomeActive;   // "ApplicationDidBecomeActive"
    static const char* const DidResignActive;   // "ApplicationDidResignActive"
    // Posted once, when the application is about to quit.
    static const char* const WillTerminate;     // "ApplicationWillTerminate"

    virtual ~Application() {}
    virtual bool isActive() const = 0;
    virtual ImageLoader& images() = 0;
};

// The application of the headless tests: active until told otherwise.
class FakeApplication : public Application {
public:
    explicit FakeApplication(ImageLoader& images) : m_images(images), m_active(true) {}
    bool isActive() const override { return m_active; }
    ImageLoader& images() override { return m_images; }
    // Changes the state and posts the notification of the change.
    void setActive(bool active);

private:
    ImageLoader& m_images;
    bool m_active;
};

Application* application();
void setApplication(Application* app);

} // namespace ui
