#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVHttpStreamOut.h"

// FLV pseudo-streaming: a Flash player that seeks asks for the file again
// from a byte position ("pos" or "start", the position of a tag). From 0 the
// file goes out unchanged; from later, a 13-byte FLV header goes first, so
// that the player gets a valid FLV stream starting with that tag.
//
// The position alone says where the data starts: a "Range" header is not
// read, and the answer is always 200. Everything else is the transfer stream.
class ZVFlvHttpStreamOut : public ZVHttpStreamOut {
public:
    static const unsigned HEADER_SIZE = 13;

    // The request's "file" parameter names the FLV file's URL; null, after
    // logging, when it or the position cannot be used.
    static boost::shared_ptr<ZVHttpTransferStream> create(const std::map<std::string, std::string>& params,
                                                          const std::map<std::string, std::string>& headers,
                                                          ZVNetCore& core,
                                                          const boost::shared_ptr<ZVHttpStreamOutListener>& listener,
                                                          const ZVHttpStreamOutContext& context);

    // Throws ZVResultException: the base's failures, and "failed
    // lexical_cast" for a position that is not an unsigned decimal number.
    ZVFlvHttpStreamOut(const std::string& path, const std::map<std::string, std::string>& params,
                       const std::map<std::string, std::string>& headers, ZVNetCore& core,
                       const boost::shared_ptr<ZVHttpStreamOutListener>& listener,
                       const ZVHttpStreamOutContext& context);

    uint64_t flvStart() const { return m_flvStart; }

protected:
    std::vector<char> makeBodyStart() override;
    void makeHeaders(std::map<std::string, std::string>& headers) override;
    bool refuseStart(uint64_t length) override;

private:
    uint64_t m_flvStart;
};
