#pragma once

#include <map>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

// One service's address and version, as discovery gave them.
class ZVServiceAddressInfo {
public:
    ZVServiceAddressInfo(const std::string& name, const std::string& address, const std::string& version)
        : m_name(name), m_address(address), m_version(version)
    {
    }
    virtual ~ZVServiceAddressInfo() {}

    std::string m_name;
    std::string m_address;
    std::string m_version;
};

// The table from service name (any case) to address and version, used by the
// main thread and the service thread: every call takes the table's mutex and
// look-ups return copies.
class ZVServiceAddresses : private boost::noncopyable {
public:
    ZVServiceAddresses();
    virtual ~ZVServiceAddresses();

    // Replaces the entry of name; an empty address leaves the service unknown.
    void setAddressOf(const std::string& name, const std::string& address, const std::string& version);
    bool hasAddress(const std::string& name) const;
    std::string addressOf(const std::string& name) const;
    std::string versionOf(const std::string& name) const;

private:
    mutable boost::mutex m_mutex;
    std::map<std::string, boost::shared_ptr<ZVServiceAddressInfo> > m_entries;
};
