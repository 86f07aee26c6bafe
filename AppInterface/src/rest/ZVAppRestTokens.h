#pragma once

// The local REST API's access tokens. "/rest/getToken" hands out a public
// network token, a secret disk token and the name of a file that does not
// exist yet; whoever can write the disk token into that file (so can write
// into the application's data folder) validates the network token, which
// then unlocks the calls that expose or change local things.
//
// Tokens are drawn from OpenSSL's generator and compared in constant time.
// Any page may ask for tokens, so unvalidated ones are capped per requester
// (the page's origin, or none for a local program: one page cannot push out
// another's) and in all, the oldest going first, and they expire; a token
// that goes takes its file with it, should one have been written. Validated
// ones stay for the run. Nothing is saved. Main thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "ZVAppValidatedTokens.h"

class ZVAppRestTokens {
public:
    typedef std::chrono::steady_clock Clock;

    struct Issued {
        std::string filePath;  // UTF-8
        std::string netToken;
        std::string diskToken;
    };

    static constexpr size_t MAX_PENDING = 256;         // per requester
    static constexpr size_t MAX_PENDING_TOTAL = 4096;  // of all requesters

    ZVAppRestTokens();
    // Tests shorten the age by injecting the clock.
    void SetClock(std::function<Clock::time_point()> now) { m_now = std::move(now); }

    // A new record whose file lies in folder. False when the random source
    // failed (nothing is handed out then).
    // requester: the origin of the page that asked, empty for a client that
    // named none.
    bool Issue(const boost::filesystem::path& folder, Issued* out, const std::string& requester = std::string());
    // One attempt: reads the record's file (not following a link, a regular
    // file only), compares its first 20 bytes with the disk token and deletes
    // the file. True when this attempt matched.
    bool Validate(const std::string& netToken);
    bool IsValid(const std::string& netToken) const;

    // The validated tokens as the engine's thread may read them.
    const std::shared_ptr<ZVAppValidatedTokens>& Validated() const { return m_validated; }

    size_t PendingCount() const { return m_pendingOrder.size(); }
    size_t PendingCountOf(const std::string& requester) const;
    size_t Count() const { return m_records.size(); }

private:
    struct Record {
        std::string diskToken;
        boost::filesystem::path file;
        bool validated = false;
        Clock::time_point issued;
        std::list<std::string>::iterator pending;
        std::string requester;
        std::list<std::string>::iterator ofRequester;
    };

    void Expire();
    // An unvalidated record goes, with any file written for it.
    void Drop(std::map<std::string, Record>::iterator it);
    Record* Find(const std::string& netToken);
    const Record* Find(const std::string& netToken) const;

    std::map<std::string, Record> m_records;
    // Unvalidated tokens, oldest first.
    std::list<std::string> m_pendingOrder;
    // The same, by requester.
    std::map<std::string, std::list<std::string> > m_pendingBy;
    std::function<Clock::time_point()> m_now;
    Clock::duration m_maxAge;
    std::shared_ptr<ZVAppValidatedTokens> m_validated = std::make_shared<ZVAppValidatedTokens>();
};
