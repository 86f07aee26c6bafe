// Datagrams reaching the STUN tester's socket from anyone: a datagram whose
// first word names a registered conversation goes to that handler, once,
// whole, and to nothing else; every other datagram is a STUN answer, and
// with no request of ours out, none of them moves the NAT type or the
// mapping the announces would advertise.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVFuzzSplit.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVStunTester.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (ZVLog_logLevels(false, false, false, false), ZVLog_logToStdout(false), true);
    (void)quiet;
    static ZVNetCore* core = ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>());
    const uint32_t conversation = 9;
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    core->schedBlock(
        [&] {
            ZVStunTester tester(*core, 0);
            std::vector<std::string> handed;
            tester.registerListener(conversation, [&](const std::vector<char>& d, const boost::asio::ip::udp::endpoint&,
                                                      boost::shared_ptr<ZVUdpSocket>&) {
                handed.push_back(std::string(d.begin(), d.end()));
            });
            const boost::asio::ip::udp::endpoint from(boost::asio::ip::address_v4::loopback(), 3478);
            size_t pos = 0;
            for (const size_t n : cut.pieces) {
                const char* d = cut.bytes.data() + pos;
                pos += n;
                const size_t before = handed.size();
                tester.RecvPacket(d, static_cast<unsigned>(n), from);
                const bool ours = n >= 4 && static_cast<unsigned char>(d[0]) == 0 &&
                                  static_cast<unsigned char>(d[1]) == 0 && static_cast<unsigned char>(d[2]) == 0 &&
                                  static_cast<unsigned char>(d[3]) == conversation;
                if (handed.size() != before + (ours ? 1 : 0))
                    __builtin_trap();
                if (ours && handed.back() != std::string(d, n))
                    __builtin_trap();
                if (tester.natType() != ZV_NAT_NOT_TESTED || tester.recordedMapping().port() != 0)
                    __builtin_trap();
            }
        },
        true);
    return 0;
}
