#pragma once

#include <QImage>
#include <string>

namespace ui {

// The images of the menus, the status item, the application icon and the
// preferences' toolbar, drawn in code: "menubar_normal" and the four
// "menubar_upload%d" frames, "Zelvo" and "ZelvoOff", the online-status
// images and the four pane images. A null image for any other name.
class QtMenuImages {
public:
    static QImage image(const std::string& name);
};

} // namespace ui
