#include "ZVRtmpMp4ManagerMp4Data.h"

#include <algorithm>
#include <cstring>

#include "ZVLog.h"
#include "ZVResultException.h"

namespace {

#define ZV_MP4DATA_THROW(text) ZV_THROW((text), ZV_FAILURE)

uint32_t be32(const char* p)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

// The payload of the "avcC" box among the sample entry's child boxes: the
// decoder configuration record exactly, without the boxes ("pasp", "btrt",
// ...) that may follow it. Empty when there is none or the children are
// malformed.
std::vector<char> avcCPayload(ZVBuf const& children)
{
    const char* p = children.data;
    const uint64_t len = children.length;
    uint64_t pos = 0;
    while (len - pos >= 8) {
        uint64_t size = be32(p + pos);
        uint64_t header = 8;
        if (size == 1) {
            if (len - pos < 16)
                break;
            size = (uint64_t(be32(p + pos + 8)) << 32) | be32(p + pos + 12);
            header = 16;
        } else if (size == 0) {
            size = len - pos;
        }
        if (size < header || size > len - pos)
            break;
        if (std::memcmp(p + pos + 4, "avcC", 4) == 0) {
            std::vector<char> record(size_t(size - header));
            if (!record.empty())
                std::memcpy(record.data(), p + pos + header, record.size());
            return record;
        }
        pos += size;
    }
    return std::vector<char>();
}

}  // namespace

ZVRtmpMp4ManagerMp4Data::ZVRtmpMp4ManagerMp4Data(boost::shared_ptr<ZVMp4MoovBox> const& moov,
                                                 uint64_t fileSize)
    : m_moov(moov), m_fileSize(fileSize)
{
}

ZVMp4StblBox const& ZVRtmpMp4ManagerMp4Data::stbl(size_t i) const
{
    return *m_moov->traks[i]->mdia->minf->stbl;
}

size_t ZVRtmpMp4ManagerMp4Data::num_tracks() const
{
    return m_moov->traks.size();
}

std::string ZVRtmpMp4ManagerMp4Data::track_format(size_t i) const
{
    std::vector<boost::shared_ptr<ZVMp4Box> > const& entries = stbl(i).stsd->entries;
    return entries.empty() ? std::string() : entries.front()->type;
}

uint32_t ZVRtmpMp4ManagerMp4Data::track_timescale(size_t i) const
{
    return m_moov->traks[i]->mdia->mdhd->timescale;
}

double ZVRtmpMp4ManagerMp4Data::track_width(size_t i) const
{
    return m_moov->traks[i]->tkhd->width;
}

double ZVRtmpMp4ManagerMp4Data::track_height(size_t i) const
{
    return m_moov->traks[i]->tkhd->height;
}

uint64_t ZVRtmpMp4ManagerMp4Data::duration() const
{
    return m_moov->mvhd->duration;
}

uint32_t ZVRtmpMp4ManagerMp4Data::timescale() const
{
    return m_moov->mvhd->timescale;
}

std::vector<ZVMp4SttsBox::SampleData> const& ZVRtmpMp4ManagerMp4Data::track_stts(size_t i) const
{
    return stbl(i).stts->entries;
}

std::vector<ZVMp4StscBox::SampleData> const& ZVRtmpMp4ManagerMp4Data::track_stsc(size_t i) const
{
    return stbl(i).stsc->entries;
}

boost::shared_ptr<ZVMp4StssBox> ZVRtmpMp4ManagerMp4Data::track_stss(size_t i) const
{
    return stbl(i).stss;
}

std::vector<uint64_t> const& ZVRtmpMp4ManagerMp4Data::track_chunk_offsets(size_t i) const
{
    ZVMp4StblBox const& t = stbl(i);
    return t.stco ? t.stco->entries : t.co64->entries;
}

// How many samples the size table describes; a constant size counts its
// declared samples, so it never yields more frames than the table holds.
uint64_t ZVRtmpMp4ManagerMp4Data::sampleCount(size_t i) const
{
    ZVMp4StblBox const& t = stbl(i);
    if (t.stsz)
        return t.stsz->sample_size != 0 ? t.stsz->sample_count : t.stsz->entries.size();
    return t.stz2->entries.size();
}

uint32_t ZVRtmpMp4ManagerMp4Data::track_sample_size(size_t i, uint64_t n) const
{
    ZVMp4StblBox const& t = stbl(i);
    if (t.stsz) {
        if (t.stsz->sample_size != 0) {
            if (n >= t.stsz->sample_count)
                ZV_MP4DATA_THROW("out of bounds in stsz sizes");
            return t.stsz->sample_size;
        }
        if (n >= t.stsz->entries.size())
            ZV_MP4DATA_THROW("out of bounds in stsz sizes");
        return t.stsz->entries[n];
    }
    if (n >= t.stz2->entries.size())
        ZV_MP4DATA_THROW("out of bounds in stz2 sizes");
    return t.stz2->entries[n];
}

std::vector<ZVRtmpMp4ManagerMp4Data::SampleOffsetSize>
ZVRtmpMp4ManagerMp4Data::track_get_sample_offset_size(size_t i) const
{
    ZVMp4StblBox const& t = stbl(i);
    std::vector<ZVMp4SttsBox::SampleData> const& stts = t.stts->entries;
    std::vector<ZVMp4StscBox::SampleData> const& stsc = t.stsc->entries;
    std::vector<uint64_t> const& chunks = track_chunk_offsets(i);
    if (stts.empty())
        ZV_MP4DATA_THROW("empty stts");
    if (stsc.empty())
        ZV_MP4DATA_THROW("empty stsc");

    // Count the samples the chunks hold first: the size table must cover
    // them, and nothing is reserved for more than it holds.
    uint64_t total = 0;
    {
        size_t s = 0;
        for (uint64_t ch = 1; ch <= chunks.size(); ++ch) {
            while (s + 1 < stsc.size() && stsc[s + 1].first_chunk <= ch)
                ++s;
            total += stsc[s].samples_per_chunk;
            if (total > sampleCount(i))
                break;
        }
    }
    if (total > sampleCount(i))
        ZV_MP4DATA_THROW(t.stsz ? "out of bounds in stsz sizes" : "out of bounds in stz2 sizes");
    if (total > ZV_MP4_MAX_TRACK_SAMPLES || total > m_fileSize)
        ZV_MP4DATA_THROW("too many samples");

    // Sync sample numbers count from 1; a table holding 0 was written by a
    // tool that counts from 0.
    std::vector<uint32_t> const* sync = 0;
    uint64_t base = 1;
    if (t.stss && !t.stss->entries.empty()) {
        sync = &t.stss->entries;
        for (size_t q = 0; q < sync->size(); ++q)
            if ((*sync)[q] == 0) {
                base = 0;
                break;
            }
    }

    // Composition offsets run beside the samples like decode deltas do;
    // samples past the table's end are presented at their decode time.
    static const std::vector<ZVMp4CttsBox::SampleData> noOffsets;
    std::vector<ZVMp4CttsBox::SampleData> const& ctts = t.ctts ? t.ctts->entries : noOffsets;
    size_t ck = 0;
    uint64_t cc = 0;

    const uint32_t constantSize = t.stsz ? t.stsz->sample_size : 0;
    std::vector<uint32_t> const& sizes = t.stsz ? t.stsz->entries : t.stz2->entries;

    std::vector<SampleOffsetSize> out;
    out.reserve(size_t(total));
    size_t s = 0, j = 0, k = 0;
    uint64_t n = 0, time = 0, c = 0, refused = 0;
    while (k + 1 < stts.size() && stts[k].sample_count == 0)
        ++k;
    for (uint64_t ch = 1; ch <= chunks.size(); ++ch) {
        while (s + 1 < stsc.size() && stsc[s + 1].first_chunk <= ch)
            ++s;
        uint64_t offset = chunks[ch - 1];
        const uint32_t perChunk = stsc[s].samples_per_chunk;
        for (uint32_t q = 0; q < perChunk; ++q) {
            const uint32_t size = constantSize != 0 ? constantSize : sizes[n];
            bool key = true;
            if (sync) {
                const uint64_t number = n + base;
                while (j < sync->size() && (*sync)[j] < number)
                    ++j;
                key = j < sync->size() && (*sync)[j] == number;
            }
            while (ck < ctts.size() && cc >= ctts[ck].sample_count) {
                ++ck;
                cc = 0;
            }
            const int64_t composition = ck < ctts.size() ? ctts[ck].sample_offset : 0;
            ++cc;
            const bool pastEnd = offset > m_fileSize || size > m_fileSize - offset ||
                                 offset > UINT64_MAX - size;
            if (pastEnd) {
                ++refused;
            } else {
                SampleOffsetSize sample = {offset, size, time, key, composition};
                out.push_back(sample);
            }
            offset = offset > UINT64_MAX - size ? UINT64_MAX : offset + size;
            ++n;
            time += stts[k].sample_delta;
            ++c;
            if (k + 1 < stts.size() && c >= stts[k].sample_count) {
                ++k;
                c = 0;
                while (k + 1 < stts.size() && stts[k].sample_count == 0)
                    ++k;
            }
        }
    }
    if (refused && ZVLog_logWarn)
        ZVLOG_OBJ_WARN(this, "track %u: %llu samples lie past the end of the file", (unsigned)i, (unsigned long long)refused);
    return out;
}

size_t ZVRtmpMp4ManagerMp4Data::get_avc1_track_index() const
{
    for (size_t i = 0; i < num_tracks(); ++i)
        if (track_format(i) == "avc1")
            return i;
    ZV_MP4DATA_THROW("no avc1 track");
}

size_t ZVRtmpMp4ManagerMp4Data::get_mp4a_track_index() const
{
    for (size_t i = 0; i < num_tracks(); ++i)
        if (track_format(i) == "mp4a")
            return i;
    ZV_MP4DATA_THROW("no mp4a track");
}

// A track is all or nothing: its frames go in only once its whole sample
// list exists, so a table error leaves the movie without that track instead
// of with half of it.
double ZVRtmpMp4ManagerMp4Data::track_edit_shift(size_t i) const
{
    double start = 0;
    return track_edit(i, &start);
}

double ZVRtmpMp4ManagerMp4Data::track_edit_start(size_t i) const
{
    double start = 0;
    track_edit(i, &start);
    return start;
}

double ZVRtmpMp4ManagerMp4Data::track_edit(size_t i, double* start) const
{
    *start = 0;
    boost::shared_ptr<ZVMp4EdtsBox> const& edts = m_moov->traks[i]->edts;
    const uint32_t movieScale = timescale();
    const uint32_t trackScale = track_timescale(i);
    if (!edts || !edts->elst || movieScale == 0 || trackScale == 0)
        return 0;
    double shift = 0, cut = 0;
    std::vector<ZVMp4ElstBox::Entry> const& edits = edts->elst->entries;
    for (size_t e = 0; e < edits.size(); ++e) {
        if (edits[e].media_time == -1) {
            shift += double(edits[e].segment_duration) / movieScale;
            continue;
        }
        if (edits[e].media_time >= 0)
            cut = double(edits[e].media_time) / trackScale;
        shift -= cut;
        break;
    }
    if (!(shift >= -ZV_MP4_MAX_EDIT_SHIFT && shift <= ZV_MP4_MAX_EDIT_SHIFT)) {
        if (ZVLog_logWarn)
            ZVLOG_OBJ_WARN(this, "track %u: edit list ignored", (unsigned)i);
        return 0;
    }
    *start = cut;
    return shift;
}

double ZVRtmpMp4ManagerMp4Data::track_composition_lead(size_t i) const
{
    boost::shared_ptr<ZVMp4CttsBox> const& ctts = stbl(i).ctts;
    const uint32_t scale = track_timescale(i);
    if (!ctts || scale == 0)
        return 0;
    int64_t lowest = 0;
    for (size_t e = 0; e < ctts->entries.size(); ++e)
        if (ctts->entries[e].sample_count > 0)
            lowest = std::min(lowest, ctts->entries[e].sample_offset);
    const double lead = double(lowest) / scale;
    return lead >= -ZV_MP4_MAX_EDIT_SHIFT ? lead : 0;
}

// The frames' times are the track's own; the caller moves them.
std::vector<ZVRtmpMp4ManagerMp4Data::Frame> ZVRtmpMp4ManagerMp4Data::trackFrames(Frame::FrameType type,
                                                                                 double lead) const
{
    std::vector<Frame> out;
    try {
        const size_t i = type == Frame::VIDEO ? get_avc1_track_index() : get_mp4a_track_index();
        const uint32_t ts = track_timescale(i);
        if (ts == 0)
            ZV_MP4DATA_THROW("track timescale is 0");
        const std::vector<SampleOffsetSize> samples = track_get_sample_offset_size(i);
        size_t q = 0;
        if (type == Frame::AUDIO) {
            // Audio frames that end before the edit starts (AAC's priming
            // frame) are never heard: a player of the stream, which has no
            // edit list, would play them. Video frames before it stay, as the
            // frames after them are decoded from them.
            const double start = track_edit_start(i) * ts;
            while (q + 1 < samples.size() && double(samples[q + 1].time) <= start)
                ++q;
        }
        out.reserve(samples.size() - q);
        for (; q < samples.size(); ++q) {
            SampleOffsetSize const& s = samples[q];
            const Frame f = {type, s.offset, s.size, double(s.time) / double(ts), s.key,
                             double(s.composition) / double(ts) - lead};
            out.push_back(f);
        }
    } catch (ZVResultException const& e) {
        if (ZVLog_logDebug)
            ZVLOG_OBJ_DEBUG(this, "got exception %s", e.toStr().c_str());
        out.clear();
    } catch (...) {
        out.clear();
    }
    return out;
}

void ZVRtmpMp4ManagerMp4Data::addFrames(Frames& frames, std::vector<Frame> const& track, double shift)
{
    for (Frame f : track) {
        f.m_timecode += shift;
        // Behind every frame of equal time, so ties keep insertion order;
        // decode times only grow, so the end is almost always the place.
        Frames::iterator where = frames.end();
        if (!frames.empty() && f.m_timecode < frames.rbegin()->m_timecode)
            where = frames.upper_bound(f.m_timecode);
        frames.insert(where, f);
    }
}

ZVRtmpMp4ManagerMp4Data::Frames ZVRtmpMp4ManagerMp4Data::get_frames() const
{
    // Each track's edit list moves it on the movie's time line (encoder
    // delay, AAC priming); the whole movie then moves so that nothing starts
    // before 0, which keeps the tracks in step with each other.
    // Negative composition offsets put a frame's presentation before its
    // decoding; decoding then starts that much earlier instead, so that no
    // frame is shown before it is decoded.
    std::vector<Frame> tracks[2];
    double shifts[2] = {0, 0};
    double earliest = 0;
    for (int t = 0; t < 2; ++t) {
        double lead = 0;
        try {
            const size_t i = t == 0 ? get_avc1_track_index() : get_mp4a_track_index();
            lead = track_composition_lead(i);
            shifts[t] = track_edit_shift(i) + lead;
        } catch (ZVResultException const&) {
        }
        tracks[t] = trackFrames(t == 0 ? Frame::VIDEO : Frame::AUDIO, lead);
        // Decoding times only grow within a track, so its first frame is
        // its earliest.
        earliest = std::min(earliest, shifts[t] + (tracks[t].empty() ? 0 : tracks[t].front().m_timecode));
    }
    const double lift = -earliest;
    Frames frames;
    addFrames(frames, tracks[0], shifts[0] + lift);
    addFrames(frames, tracks[1], shifts[1] + lift);
    return frames;
}

std::vector<char> ZVRtmpMp4ManagerMp4Data::get_video_extra() const
{
    const size_t i = get_avc1_track_index();
    std::vector<boost::shared_ptr<ZVMp4Box> > const& entries = stbl(i).stsd->entries;
    for (size_t e = 0; e < entries.size(); ++e) {
        boost::shared_ptr<ZVMp4Avc1Box> avc1 = boost::dynamic_pointer_cast<ZVMp4Avc1Box>(entries[e]);
        if (!avc1 || !avc1->extra)
            continue;
        std::vector<char> record = avcCPayload(*avc1->extra);
        if (!record.empty())
            return record;
    }
    if (ZVLog_logWarn)
        ZVLOG_OBJ_WARN(this, "no video extra data");
    return std::vector<char>();
}

std::vector<char> ZVRtmpMp4ManagerMp4Data::get_audio_extra() const
{
    const size_t i = get_mp4a_track_index();
    std::vector<boost::shared_ptr<ZVMp4Box> > const& entries = stbl(i).stsd->entries;
    for (size_t e = 0; e < entries.size(); ++e) {
        boost::shared_ptr<ZVMp4Mp4aBox> mp4a = boost::dynamic_pointer_cast<ZVMp4Mp4aBox>(entries[e]);
        if (!mp4a || !mp4a->esds || !mp4a->esds->esDescriptor ||
            !mp4a->esds->esDescriptor->decoderConfig ||
            !mp4a->esds->esDescriptor->decoderConfig->decoderSpecificInfo ||
            !mp4a->esds->esDescriptor->decoderConfig->decoderSpecificInfo->info)
            continue;
        ZVBuf const& info = *mp4a->esds->esDescriptor->decoderConfig->decoderSpecificInfo->info;
        return std::vector<char>(info.data, info.data + info.length);
    }
    if (ZVLog_logWarn)
        ZVLOG_OBJ_WARN(this, "no audio extra data");
    return std::vector<char>();
}
