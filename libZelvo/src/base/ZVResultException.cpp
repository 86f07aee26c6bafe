/*
 * Carries a message, a result code and the place of the throw, which toStr joins into one line.
 */
#include "ZVResultException.h"

// file_ and function_ are kept as pointers, so their text must outlive the exception, as string
// literals do.
ZVResultException::ZVResultException(const std::string& message_, ZVResult result_,
                                     const char* file_, const char* function_, int line_)
    : message(message_), result(result_), file(file_), function(function_), line(line_)
{
}

ZVResultException::~ZVResultException() {}

std::string ZVResultException::toStr() const
{
    std::string out = "Exception: ZVResult ";
    out += ZVResult_name(result);
    out += " ";
    out += message;
    out += " at ";
    // Appending a null pointer to a std::string is undefined, so a missing name becomes empty
    // text.
    out += file ? file : "";
    out += ":";
    out += std::to_string(line);
    out += " ";
    out += function ? function : "";
    return out;
}
