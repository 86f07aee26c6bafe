#pragma once

// A live stream for tests and benchmarks: the python source
// (tests/data/live/live_source.py) publishing pieces cut from an ffmpeg FLV,
// and the tracker answer that gives an engine the stream's timing.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVByteRange.h"
#include "ZVHttpTestServers.h"
#include "ZVPackageTestSupport.h"
#include "ZVRuntime.h"
#include "ZVTorrentHash.h"
#include "ZVTrackerResponse.h"

namespace zvtest {

inline ZVTorrentHash liveHash()
{
    unsigned char b[20];
    for (int i = 0; i < 20; ++i)
        b[i] = static_cast<unsigned char>(0xA1 + i * 3);
    return ZVTorrentHash(b);
}

// The timing a tracker gives a live viewer: the stream's start, the
// tracker's clock (the engine runs 10 s behind it, so this one puts the
// engine's live clock on the wall clock), the source's request delay and
// optionally one peer on 127.0.0.1.
inline boost::shared_ptr<ZVTrackerResponse> liveTimingReply(long long startMs, long long requestDelayMs,
                                                            uint16_t peerPort = 0)
{
    const long long nowMs = PR_Now() / 1000 + 10000;
    std::string peers = "0:";
    if (peerPort != 0) {
        const char compact[6] = {127, 0, 0, 1, static_cast<char>(peerPort >> 8), static_cast<char>(peerPort & 0xFF)};
        peers = "6:" + std::string(compact, 6);
    }
    const std::string body = "d8:intervali60e5:peers" + peers + "12:requestDelayi" + std::to_string(requestDelayMs) +
                             "e15:streamStartTimei" + std::to_string(startMs) + "e7:timeNowi" +
                             std::to_string(nowMs) + "ee";
    return ZVTrackerResponse::createFromTcp(ZVByteRange(body));
}

// A short H.264 + AAC FLV for the source to cut; false (with ffmpeg's
// output in *out) when ffmpeg fails.
inline bool makeLiveFlv(const boost::filesystem::path& flv, std::string* out)
{
    int status = -1;
    *out = run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 4 "
               "-c:v libx264 -preset ultrafast -g 12 -pix_fmt yuv420p -c:a aac -b:a 32k -f flv " +
                   flv.string() + " 2>&1",
               &status);
    return status == 0;
}

// One request as the source logged it; path names what came before
// "/live/" too, so that engines given different prefixes can be told apart.
struct LiveRequest {
    long long ms;
    std::string method, path, range;
    int status;
};

class LiveSource {
public:
    bool start(const std::string& script, const boost::filesystem::path& flv, const std::string& hashHex,
               unsigned int pieceMs, long long startMs, const std::string& mode, int faultPiece)
    {
        m_log = (m_dir / "log").string();
        if (!m_proc.start({"/usr/bin/python3", script, "127.0.0.2", flv.string(), hashHex, std::to_string(pieceMs),
                           std::to_string(startMs), mode, m_log, std::to_string(faultPiece)}))
            return false;
        m_port = static_cast<unsigned short>(atoi(m_proc.readLine(20000).c_str()));
        for (int i = 0; i < 200; ++i) {
            std::istringstream line(m_proc.readLine());
            std::string word;
            unsigned int index = 0;
            unsigned long long offset = 0, size = 0;
            line >> word >> index >> offset >> size;
            m_pieces[index] = std::make_pair(offset, static_cast<unsigned int>(size));
        }
        return m_port != 0;
    }
    std::string url(const std::string& prefix = std::string()) const
    {
        return "http://127.0.0.2:" + std::to_string(m_port) + prefix + "/live";
    }
    std::vector<LiveRequest> requests() const
    {
        std::vector<LiveRequest> out;
        std::istringstream lines(readFile(m_log));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream w(line);
            LiveRequest r;
            w >> r.ms >> r.method >> r.path >> r.range >> r.status;
            out.push_back(r);
        }
        return out;
    }
    // Requests of one piece's file, in order.
    std::vector<LiveRequest> requestsOf(unsigned int piece) const
    {
        std::vector<LiveRequest> out;
        const std::string leaf = "/" + std::to_string(piece) + ".bin";
        for (const LiveRequest& r : requests())
            if (r.path.size() > leaf.size() && r.path.compare(r.path.size() - leaf.size(), leaf.size(), leaf) == 0)
                out.push_back(r);
        return out;
    }
    std::pair<unsigned long long, unsigned int> piece(unsigned int i) const { return m_pieces.at(i); }

private:
    ScratchDir m_dir;
    ChildProcess m_proc;
    std::string m_log;
    unsigned short m_port = 0;
    std::map<unsigned int, std::pair<unsigned long long, unsigned int> > m_pieces;
};

}  // namespace zvtest
