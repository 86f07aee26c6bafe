/*
 * Gives each peer type value its short name by its position in a table; a value past the end gives
 * "unknown".
 */
#include "ZVPeerType.h"

const char* ZVPeerType_shortName(ZVPeerType t)
{
    static const char* const names[] = {"none",       "tcpOpen",  "sp",           "dsp",
                                        "udpIndependent", "peerHttp", "tcpTimed", "udpDependent",
                                        "udpTimed",   "tcpIndependent", "tcpDependent", "peerHttpLive"};
    const unsigned int n = (unsigned int)t;
    return n < sizeof(names) / sizeof(names[0]) ? names[n] : "unknown";
}
