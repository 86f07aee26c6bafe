#pragma once

#include <string>

// What went wrong with the transport of a login-phase exchange (discovery,
// session start), carried to the application by ZV_MSG_LOGIN_STATUS.
class ZVMidComErr {
public:
    enum IntermediateError {
        // No usable answer (time-out or no text) more than 5 s after the
        // exchange last changed state.
        ZV_MIDCOM_NO_ANSWER_LATE = 11,
        // The same within 5 s.
        ZV_MIDCOM_NO_ANSWER_EARLY = 12,
        ZV_MIDCOM_CERTIFICATE = 13,
        // The answer's text, which is not a SOAP message.
        ZV_MIDCOM_UNRECOGNIZED = 14,
        // The text of a SOAP fault.
        ZV_MIDCOM_FAULT = 15
    };
    // The server's text is kept up to this many bytes.
    static const size_t MAX_TEXT = 1024;

    ZVMidComErr(IntermediateError err, const std::string& text)
        : m_err(err), m_unrecognizedErrText(text.substr(0, MAX_TEXT))
    {
    }

    IntermediateError m_err;
    std::string m_unrecognizedErrText;
};
