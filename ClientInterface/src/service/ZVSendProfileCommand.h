/*
 * Holds a reference to one profile until Execute builds the exchange that sends it.
 */
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

class ZVProfile;

#include "ZVCommand.h"

// Starts one NodeProfile with the shared profile.
class ZVSendProfileCommand : public ZVCommand {
public:
    ZVSendProfileCommand(const boost::shared_ptr<ZVProfile>& profile, void* cookie)
        : ZVCommand(cookie), m_profile(profile) {}
    void Execute(ZVProtocolThread& thread) override;

private:
    // Shared, not copied, so changes made to the profile before Execute runs are seen by the
    // exchange.
    boost::shared_ptr<ZVProfile> m_profile;
};
