#pragma once

#include <map>
#include <mutex>
#include <string>

#include "SessionCredentialStore.h"

namespace plat {

// Secrets in a file only the user can read (mode 0600), for a user without
// a keyring who asked for them to outlive the session. The file is written
// whole on each change, through a temporary file renamed over it.
class FileCredentialStore : public SessionCredentialStore {
public:
    explicit FileCredentialStore(const std::string& path);
    bool persistent() const override { return true; }

    // One item per line: service, account and password, each escaped
    // ("\\t", "\\n", "\\\\") and separated by a tab. Lines that are not
    // three fields are skipped.
    static std::map<std::pair<std::string, std::string>, std::string> parse(const std::string& text);
    static std::string format(const std::map<std::pair<std::string, std::string>, std::string>& items);

private:
    bool stored() override { return save(); }
    bool load();
    bool save();

    std::string m_path;
};

} // namespace plat
