// Reads arbitrary bytes as a service answer and as a log line. Checks that
// the parts found are consistent (a body only inside a header's envelope),
// that the fault text maps to a code, that redaction keeps a text without
// tags as it is and grows no text by more than a bounded amount per tag or
// attribute,
// and that a key appended after well-formed text never reaches the log.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZVLog.h"
#include "ZVServiceLog.h"
#include "ZVSoapEnvelope.h"
#include "ZVStanza.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Unknown fault names are logged; thousands a second say nothing.
    ZVLog_logLevels(true, false, false, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string ns = "http://svc.test/services/0.8.0";
    ZVSoapEnvelope::Answer a;
    ZVSoapEnvelope::parse(text.data(), text.size(), ns, &a);
    if (a.body && (!a.header || !a.envelope))
        std::abort();
    if (a.header && !a.envelope)
        std::abort();
    if (!a.parsed && (a.envelope || a.body))
        std::abort();
    const std::string fault = ZVSoapEnvelope::faultString(a.body);
    if (!fault.empty())
        (void)ZVSoapEnvelope::interpretFaultString(fault);

    const std::string out = ZVServiceLog::redactXml(text);
    // Every replacement stands at a tag ('<') or at an attribute's value
    // ('='): each may grow the text by a bounded amount, however short the
    // secret it hides.
    size_t tags = 0, places = 0;
    for (char c : text) {
        tags += c == '<' ? 1 : 0;
        places += c == '<' || c == '=' ? 1 : 0;
    }
    if (tags == 0 && out != text)
        std::abort();
    if (out.size() > text.size() + 64 * places)
        std::abort();
    if (a.parsed) {
        const std::string secret = "Zk9sEcReTkEy";
        const std::string withKey = text + "<zoneKey>" + secret + "</zoneKey>";
        if (ZVServiceLog::redactXml(withKey).find(secret) != std::string::npos && text.find(secret) == std::string::npos)
            std::abort();
    }
    return 0;
}
