#pragma once

// The node profile: what kind of machine and network this client runs on,
// sent to the central service. The event records only hold and free it; the
// profile's fields and its message body come with the node-profile code.
class ZVProfile {
public:
    ZVProfile();
    virtual ~ZVProfile();

private:
    ZVProfile(const ZVProfile&) = delete;
    ZVProfile& operator=(const ZVProfile&) = delete;
};
