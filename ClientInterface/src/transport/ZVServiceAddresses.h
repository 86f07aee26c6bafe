#pragma once

#include <map>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

class ZVServiceAddressInfo;

// The table from service name (matched without regard to case) to address
// and version, shared by the main thread and the service thread: every
// operation holds the table's mutex and returns copies.
class ZVServiceAddresses {
public:
    struct Expected {
        const char* name;
        bool required;
    };
    // The services this client knows, ended by a null name; used for
    // logging and checkAddresses only.
    static const Expected expectedServices[];

    ZVServiceAddresses();
    virtual ~ZVServiceAddresses();

    // An empty address removes the service. Only http and https addresses
    // are taken: anything else would point the client at another kind of
    // resource (a file, a script handler); such an address is refused with
    // an error and the service stays unknown.
    void setAddressOf(const std::string& name, const std::string& address, const std::string& version);
    bool hasAddress(const std::string& name) const;
    std::string addressOf(const std::string& name) const;
    // -1 without an entry; else the address's length + 1, the address copied
    // (cut, NUL-terminated) into buffer when it is given and size > 0.
    int addressOf(const std::string& name, char* buffer, int size) const;
    std::string versionOf(const std::string& name) const;
    bool checkAddresses() const;

private:
    bool hasLocked(const std::string& lowerName) const;

    std::map<std::string, boost::shared_ptr<ZVServiceAddressInfo> > m_entries;
    mutable boost::mutex m_mutex;
};
