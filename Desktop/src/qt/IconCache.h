#pragma once

#include <QMutex>
#include <QPixmap>
#include <map>
#include <string>

namespace ui {

// The desktop's icons of file types by name extension, made once each: the
// first request of an extension sets its size, and later requests of that
// extension get the same icon whatever size they ask for. The package
// windows' file rows use it. Main thread only, but for the creation of the
// one instance, which is locked.
class IconCache {
public:
    static IconCache& sharedInstance();
    QPixmap iconForExtension(const std::string& extension, int size);

private:
    IconCache() {}
    std::map<std::string, QPixmap> m_icons;
};

} // namespace ui
