#pragma once

#include <fstream>
#include <ios>

#include <boost/filesystem/path.hpp>

#include "ZVFStreamBase.h"

// What the three file streams share: a standard stream of their direction,
// unbuffered, so that reads and writes go straight to the file at the
// handle's own position (nothing stale survives a seek or an idle close, and
// a failed write is reported by the write itself), and the calls that are
// the same in every direction.
template <class Std>
class ZVStdFStream : public ZVFStreamBase {
public:
    void exceptions(std::ios_base::iostate mask) override { m_stream.exceptions(mask); }

protected:
    ZVStdFStream() { m_stream.rdbuf()->pubsetbuf(nullptr, 0); }

    // A seek that fails (a descriptor that no longer seeks, a position the
    // system refuses) sets only the failed state, which the mask does not
    // raise; every later write then does nothing and says nothing. So a
    // seek, write or flush that leaves the stream failed raises here, as a
    // bad stream does.
    void raiseIfFailed(const char* what)
    {
        if (m_stream.fail())
            throw std::ios_base::failure(what);
    }

    Std m_stream;
};
