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
// that the player gets a valid FLV stream starting with that tag. A file
// whose codecs need their configuration (H.264, AAC) also gets its script
// data tag and its sequence-header tags after the header, read from the
// file's start before the answer's head: no decoder starts without them.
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

    // What goes between the header and the tags from `pos`, found in the
    // file's first bytes (`start`): the first script data tag, AVC and AAC
    // sequence-header tags, each with its previous tag size, in file order,
    // of the tags that end by `pos`; and the header's type flags. Nothing
    // when the file has no sequence header. Undecided while the tags run on
    // past `start` and more of the file can tell.
    struct Prefix {
        bool decided = false;
        std::string tags;
        char flags = 0x01;
    };
    static Prefix findPrefix(const std::string& start, uint64_t pos, uint64_t fileLength);

    void notifyPieceSaved(unsigned int piece) override;

protected:
    std::vector<char> makeBodyStart() override;
    void makeHeaders(std::map<std::string, std::string>& headers) override;
    bool refuseStart(uint64_t length) override;
    bool readyToAnswer() override;

private:
    // Reads the file's start, piece by piece as they are there, until the
    // prefix is decided; then answers.
    void scan();
    void scanned(ZVResult result, const boost::shared_ptr<ZVBuf>& buf);

    uint64_t m_flvStart;
    bool m_scanning;
    bool m_scanReading;
    bool m_scanFailed;
    std::string m_scanned;
    std::string m_prefix;
    char m_flags;
};
