#include "ZVAppRestTokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ZVLog.h"

namespace {

const size_t ZV_TOKEN_BYTES = 10;
const size_t ZV_TOKEN_FILE_BYTES = 6;

bool randomHex(size_t bytes, std::string* out)
{
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1)
        return false;
    static const char digits[] = "0123456789ABCDEF";
    out->clear();
    for (unsigned char b : raw) {
        out->push_back(digits[b >> 4]);
        out->push_back(digits[b & 15]);
    }
    return true;
}

// Reads up to 20 bytes of the token file. The name comes from us, but the
// folder is shared with whatever else runs as this user: a link planted at
// that name must not make us read (or delete) some other file.
bool readTokenFile(const boost::filesystem::path& file, std::string* out, bool* present)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A link at the name is used up like a file (unlink takes the link,
        // never its target); a missing file may still be written.
        *present = errno == ELOOP;
        ZVLOG_ERROR("File Error: %s", std::strerror(errno));
        return false;
    }
    *present = true;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ZVLOG_ERROR("File Error: %s", "not a regular file");
        ::close(fd);
        return false;
    }
    char buf[2 * ZV_TOKEN_BYTES];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out->assign(buf, got);
    return true;
}

} // namespace

ZVAppRestTokens::ZVAppRestTokens() : m_now(&Clock::now), m_maxAge(std::chrono::minutes(10)) {}

void ZVAppRestTokens::Drop(std::map<std::string, Record>::iterator it)
{
    Record& r = it->second;
    // A program that wrote the file and never validated (or lost the race
    // to a flood) leaves nothing behind in the data folder; unlink takes a
    // link planted at the name, never its target.
    if (::unlink(r.file.c_str()) == 0)
        ZVLOG_OBJ_INFO(this, "App: removed the file of an expired REST token");
    m_pendingOrder.erase(r.pending);
    auto by = m_pendingBy.find(r.requester);
    if (by != m_pendingBy.end()) {
        by->second.erase(r.ofRequester);
        if (by->second.empty())
            m_pendingBy.erase(by);
    }
    m_records.erase(it);
}

void ZVAppRestTokens::Expire()
{
    const Clock::time_point now = m_now();
    while (!m_pendingOrder.empty()) {
        auto it = m_records.find(m_pendingOrder.front());
        if (now - it->second.issued < m_maxAge && m_pendingOrder.size() <= MAX_PENDING_TOTAL)
            break;
        Drop(it);
    }
}

size_t ZVAppRestTokens::PendingCountOf(const std::string& requester) const
{
    auto by = m_pendingBy.find(requester);
    return by == m_pendingBy.end() ? 0 : by->second.size();
}

bool ZVAppRestTokens::Issue(const boost::filesystem::path& folder, Issued* out, const std::string& requester)
{
    std::string name, net, disk;
    if (!randomHex(ZV_TOKEN_FILE_BYTES, &name) || !randomHex(ZV_TOKEN_BYTES, &net) ||
        !randomHex(ZV_TOKEN_BYTES, &disk)) {
        ZVLOG_OBJ_ERROR(this, "No random bytes for a REST token");
        return false;
    }
    auto inserted = m_records.emplace(net, Record());
    if (!inserted.second)
        return false;  // 80 random bits met again: hand nothing out
    Record& r = inserted.first->second;
    r.diskToken = disk;
    r.file = folder / (name + ".tok");
    r.issued = m_now();
    r.pending = m_pendingOrder.insert(m_pendingOrder.end(), net);
    r.requester = requester;
    std::list<std::string>& mine = m_pendingBy[requester];
    r.ofRequester = mine.insert(mine.end(), net);
    // Over its own cap a requester loses its own oldest, nobody else's.
    if (mine.size() > MAX_PENDING)
        Drop(m_records.find(mine.front()));
    Expire();
    out->filePath = r.file.string();
    out->netToken = net;
    out->diskToken = disk;
    return true;
}

// Every record is compared, each in constant time, so the answer's timing
// tells a page nothing about how much of a guessed token was right.
ZVAppRestTokens::Record* ZVAppRestTokens::Find(const std::string& netToken)
{
    return const_cast<Record*>(static_cast<const ZVAppRestTokens*>(this)->Find(netToken));
}

const ZVAppRestTokens::Record* ZVAppRestTokens::Find(const std::string& netToken) const
{
    const Record* found = nullptr;
    if (netToken.size() != 2 * ZV_TOKEN_BYTES)
        return nullptr;
    for (const auto& entry : m_records)
        if (CRYPTO_memcmp(entry.first.data(), netToken.data(), netToken.size()) == 0)
            found = &entry.second;
    return found;
}

bool ZVAppRestTokens::Validate(const std::string& netToken)
{
    Expire();
    Record* r = Find(netToken);
    if (r == nullptr)
        return false;
    std::string content;
    bool present = false;
    const bool read = readTokenFile(r->file, &content, &present);
    // One attempt per file, matched or not.
    if (present)
        ::unlink(r->file.c_str());
    if (!read)
        return false;
    const bool match = content.size() == r->diskToken.size() &&
                       CRYPTO_memcmp(content.data(), r->diskToken.data(), content.size()) == 0;
    if (match && !r->validated) {
        r->validated = true;
        m_pendingOrder.erase(r->pending);
        auto by = m_pendingBy.find(r->requester);
        if (by != m_pendingBy.end()) {
            by->second.erase(r->ofRequester);
            if (by->second.empty())
                m_pendingBy.erase(by);
        }
        m_validated->Add(netToken);
    }
    return match;
}

bool ZVAppRestTokens::IsValid(const std::string& netToken) const
{
    const Record* r = Find(netToken);
    return r != nullptr && r->validated;
}
