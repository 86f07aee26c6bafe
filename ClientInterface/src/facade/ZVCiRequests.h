#pragma once

// The facade's own HTTP requests, held by serial until their outcome has
// been handled on the main thread (or the facade stops): bug reports, the
// application's GETs and the mails of the send path. Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include "ZVResult.h"

class ZVBuf;
class ZVCi;
class ZVCiHttpRequestListener;
class ZVCiHttpRequestTriggers;
class ZVCiWorkerGet;
class ZVHttpRequest;
class ZVNetAddr;
struct ZVCoreMsg;

class ZVCiRequests : private boost::noncopyable {
public:
    typedef boost::function<bool(const ZVNetAddr&)> AddressCheck;

    explicit ZVCiRequests(ZVCi& ci);
    ~ZVCiRequests();

    // Where bug reports go when the service names no "BugReport" address
    // (a setting; none is built in). Any thread.
    static void setBugReportUrl(const std::string& url);
    static std::string bugReportUrl();
    // The service's tracker, else the setting; empty when neither is an
    // HTTPS address, and then postBugReport answers ZV_ERR_NOSERVADDR.
    std::string bugReportAddress() const;
    // category: 1 comment, 2 suggestion, anything else a problem. Its
    // outcome comes as ZV_XMPP_BUGREPORTRESULT with the cookie.
    ZVResult postBugReport(const std::wstring& summary, const std::wstring& description, const char* email,
                           uint32_t category, bool attachLogs, const char* source,
                           const boost::filesystem::wpath& file, bool crashReport, void* cookie);

    // A GET of the URL on the facade's HTTP thread; its body and outcome
    // reach the listener there once. The facade owns the listener from this
    // call on, whatever it returns. An answer body past maxBody bytes ends
    // the fetch with ZV_ERR_BAD_DATA and an empty body; 0 keeps the
    // request's own cap, as timeoutMs 0 keeps its own time-outs.
    // ZV_ERR_ZVCI_STOPPED (the listener destroyed unheard) when not running.
    // addressCheck, when given, judges each address right before it is
    // connected (ZVHttpRequest::setAddressCheck): ZV_ERR_REST_DENIED when it
    // refused and nothing was fetched.
    ZVResult get(const std::string& url, uint32_t timeoutMs, ZVCiHttpRequestListener* listener, int priority,
                 uint32_t maxBody, const AddressCheck& addressCheck);
    // A GET that blocks the caller until it ends or timeoutMs passes; the
    // body is appended to out. addressCheck as for get.
    ZVResult blockingGet(const std::string& url, ZVBuf* out, uint32_t timeoutMs, const AddressCheck& addressCheck);
    // That GET for a worker thread to run, made here on the main thread
    // (ZV_ERR_ZVCI_STOPPED when the facade is not running); it may outlive
    // the facade.
    std::shared_ptr<ZVCiWorkerGet> workerGet(const std::string& url, uint32_t timeoutMs,
                                             const AddressCheck& addressCheck);

    // The mail requests whose results the pump matches, by serial.
    void addMailRequest(uint64_t requestId, void* cookie);
    // ZV_MSG_HTTP_RESULT: the owner of the request hears of its outcome,
    // and the request goes.
    void httpResult(ZVCoreMsg* msg);
    void killOutstanding();

    size_t outstandingCount() const { return m_mailRequests.size() + m_bugReportRequests.size(); }
    // GETs whose results the facade has not handled yet.
    size_t fetchCount() const { return m_urlRequestTriggers.size(); }
    size_t heldCount() const { return m_heldRequests.size(); }

private:
    void sendBugReport(const std::string& url, const std::wstring& summary, const std::wstring& description,
                       const char* email, uint32_t category, bool attachLogs, const char* source,
                       const boost::filesystem::wpath& file, bool crashReport, void* cookie);

    ZVCi& m_ci;
    std::map<uint64_t, void*> m_mailRequests;
    std::map<uint64_t, void*> m_bugReportRequests;
    // Requests sent by the facade, by serial, destroyed on the main thread
    // once their outcome has been handled (or at shutdown).
    std::map<uint64_t, std::unique_ptr<ZVHttpRequest> > m_heldRequests;
    std::map<uint64_t, ZVCiHttpRequestTriggers*> m_urlRequestTriggers; // owned by their requests
};
