#pragma once

// The MP4 media manager's read-only view of a parsed movie box: the movie's
// and its tracks' properties, the frame table of the first H.264 and the
// first AAC track (every sample with its file offset, size, decode time and
// key flag, ordered by time), and the two codec configurations the player
// needs. It never touches the file and keeps nothing between calls.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVMp4Parser.h"

// Largest shift of a track's time line that an edit list may give; real
// files shift by a few frames of encoder delay.
static const double ZV_MP4_MAX_EDIT_SHIFT = 3600.0;

// Most samples one track may expand to: about 19 hours of 60 fps video or a
// day of 48 kHz AAC, some 400 MB of frame table. Tables that claim more (a
// constant sample size with a huge count costs the file 20 bytes) are corrupt
// or hostile. When the file's size is known, a track also cannot hold more
// samples than the file holds bytes.
static const uint64_t ZV_MP4_MAX_TRACK_SAMPLES = 1u << 22;

class ZVRtmpMp4ManagerMp4Data {
public:
    struct SampleOffsetSize {
        uint64_t offset;  // absolute byte offset in the file
        uint32_t size;
        uint64_t time;    // decode time in the track's media timescale
        bool key;
        int64_t composition;  // presentation minus decode time, same units
    };

    struct Frame {
        enum FrameType { VIDEO = 0, AUDIO = 1 };
        FrameType m_type;
        uint64_t m_offset;
        uint32_t m_size;
        double m_timecode;  // seconds
        bool m_key;
        double m_composition;  // seconds from decoding to presentation
    };

    // Ordered by time; frames of equal time keep their insertion order.
    typedef boost::multi_index_container<
        Frame, boost::multi_index::indexed_by<boost::multi_index::ordered_non_unique<
                   boost::multi_index::member<Frame, double, &Frame::m_timecode> > > >
        Frames;

    // `fileSize`, when known, lets the frame table refuse samples that lie
    // past the end of the file.
    explicit ZVRtmpMp4ManagerMp4Data(boost::shared_ptr<ZVMp4MoovBox> const& moov,
                                     uint64_t fileSize = UINT64_MAX);

    size_t num_tracks() const;
    std::string track_format(size_t i) const;
    uint32_t track_timescale(size_t i) const;
    double track_width(size_t i) const;
    double track_height(size_t i) const;
    uint64_t duration() const;
    uint32_t timescale() const;
    std::vector<ZVMp4SttsBox::SampleData> const& track_stts(size_t i) const;
    std::vector<ZVMp4StscBox::SampleData> const& track_stsc(size_t i) const;
    boost::shared_ptr<ZVMp4StssBox> track_stss(size_t i) const;
    std::vector<uint64_t> const& track_chunk_offsets(size_t i) const;
    uint32_t track_sample_size(size_t i, uint64_t n) const;
    std::vector<SampleOffsetSize> track_get_sample_offset_size(size_t i) const;
    // Where the track's edit list puts its media on the movie's time line,
    // in seconds: leading empty edits delay it, the first edit's media time
    // cuts its start. 0 without an edit list or for one beyond belief.
    double track_edit_shift(size_t i) const;
    // Where the track's first edit starts in its media, in seconds: the
    // first edit's media time. 0 without an edit list or for one beyond
    // belief.
    double track_edit_start(size_t i) const;
    // How far the track's earliest presentation runs ahead of its decoding
    // (negative composition offsets), in seconds; 0 or less.
    double track_composition_lead(size_t i) const;
    size_t get_avc1_track_index() const;
    size_t get_mp4a_track_index() const;
    Frames get_frames() const;
    std::vector<char> get_video_extra() const;
    std::vector<char> get_audio_extra() const;

private:
    ZVMp4StblBox const& stbl(size_t i) const;
    uint64_t sampleCount(size_t i) const;
    double track_edit(size_t i, double* start) const;
    std::vector<Frame> trackFrames(Frame::FrameType type, double lead) const;
    static void addFrames(Frames& frames, std::vector<Frame> const& track, double shift);

    boost::shared_ptr<ZVMp4MoovBox> m_moov;
    uint64_t m_fileSize;
};
