#pragma once

#include <string>

// One send of a package as a plain value: when, to whom, by whom, what it said.
class TransferInfo {
public:
    double date() const { return m_date; }
    void setDate(double v) { m_date = v; }
    const std::string& recipients() const { return m_recipients; }
    void setRecipients(const std::string& v) { m_recipients = v; }
    bool forwarded() const { return m_forwarded; }
    void setForwarded(bool v) { m_forwarded = v; }
    const std::string& senderName() const { return m_sender; }
    void setSenderName(const std::string& v) { m_sender = v; }
    const std::string& subject() const { return m_subject; }
    void setSubject(const std::string& v) { m_subject = v; }
    const std::string& body() const { return m_body; }
    void setBody(const std::string& v) { m_body = v; }

private:
    double m_date = 0;
    std::string m_recipients, m_sender, m_subject, m_body;
    bool m_forwarded = false;
};
