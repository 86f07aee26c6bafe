#pragma once

#include <memory>
#include <string>

#include "Form.h"

namespace ui {

class ImageLoader;

// The window definitions of the small windows on Qt, by name:
// "PackageInfoWnd", "HtmlAdWnd", "AboutWnd", "BugReportWnd", "HtmlInfoWnd",
// "SendToWebWnd", "AddRssWnd", "LogLevels" and "ProxyAuthPanel".
class QtFormFactory {
public:
    // Null for a name it does not know.
    static std::unique_ptr<Form> create(const std::string& definition, ImageLoader* images);
    // Installs it as the client's factory (ui::setFormFactory).
    static void install(ImageLoader* images);
};

} // namespace ui
