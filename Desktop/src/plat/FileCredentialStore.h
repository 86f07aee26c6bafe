#pragma once

#include <map>
#include <mutex>
#include <string>

#include "CredentialStore.h"

namespace plat {

// Secrets in a file only the user can read (mode 0600), for a user without
// a keyring who asked for them to outlive the session. The file is written
// whole on each change, through a temporary file renamed over it.
class FileCredentialStore : public CredentialStore {
public:
    explicit FileCredentialStore(const std::string& path);
    bool get(const std::string& service, const std::string& account, std::string& password) override;
    Status put(const std::string& service, const std::string& account, const std::string& password) override;
    Status remove(const std::string& service, const std::string& account) override;
    bool persistent() const override { return true; }

    // One item per line: service, account and password, each escaped
    // ("\\t", "\\n", "\\\\") and separated by a tab. Lines that are not
    // three fields are skipped.
    static std::map<std::pair<std::string, std::string>, std::string> parse(const std::string& text);
    static std::string format(const std::map<std::pair<std::string, std::string>, std::string>& items);

private:
    bool load();
    bool save();

    std::string m_path;
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_items;
};

} // namespace plat
