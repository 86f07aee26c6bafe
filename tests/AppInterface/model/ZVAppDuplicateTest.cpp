// A package opened or built again while the facade holds it: the new
// records move to the transfer that holds the content with fresh transfer
// ids, take its availability or its failure, a send still being packaged is
// mailed at once as a re-send, and what the service refused stays refused.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"

namespace ZV_UNIT_ID {

// Forwards to the model's own duplicate handling and adds no behaviour, so the tests can start it
// directly.
class DuplicatingApp : public zvtest::ZVAppRecorder {
public:
    using ZVAppRecorder::ZVAppRecorder;
    // The qualified name bypasses virtual dispatch, so the model's code runs even if a derived
    // class overrides it.
    void duplicate(uint32_t newTorNo, int32_t existing) { ZVApp::DuplicateTorrent(newTorNo, existing); }
};

class DuplicateFixture : public ::testing::Test {
protected:
    DuplicateFixture() : app(log) { app.SetFacade(&fake); }

    // The record is handed to the app and not deleted here; the returned pointer serves only to
    // inspect it after the call.
    ZVTransferState* add(uint32_t torNo, uint32_t transId, ZVTransferState::ZVTransferDirection d,
                         ZVTransferState::ZVTransferStates state)
    {
        // A state whose value is 0 starts at 40 percent packaged, the others at 100.
        auto* t = new ZVTransferState(L"x@y.z", L"", L"/p", L"", 0, 0, 1, state == 0 ? 40 : 100, d, state, false,
                                      torNo, transId);
        app.AddTransfer(t, false, false);
        return t;
    }
    bool logged(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }

    // Order matters: app is given log and the address of fake, so both are declared first and
    // outlive it.
    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    DuplicatingApp app;
};

TEST_F(DuplicateFixture, RecordsJoinTheHeldTransfer)
{
    ZVTransferState* held = add(3, 1, ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_PAUSED);
    ZVTransferState* sent = add(8, 1, ZVTransferState::ZV_SENT, ZVTransferState::ZV_ACTIVE);
    // Transfer 8 uses ids 1 and 2 while transfer 3 already has id 1, so keeping the old ids would
    // collide after the move.
    ZVTransferState* packaging = add(8, 2, ZVTransferState::ZV_SENT, ZVTransferState::ZV_PACKAGING);
    fake.facts[3].facadeState = 4;  // transferring, not suspended
    fake.availableOnPeers = 400;
    // Drops what adding the records logged, so the checks below see only the duplicate's own
    // entries.
    log.clear();
    app.duplicate(8, 3);

    EXPECT_EQ(0u, app.GetTransferMap().count(8));
    // Several records share one torrent number as key: the held one plus the two that moved.
    EXPECT_EQ(3u, app.GetTransferMap().count(3));
    EXPECT_EQ(3u, sent->m_torrentNumber);
    // Taken from the fake's availability. At 400 the record stays active; the next test shows 1000
    // completing it.
    EXPECT_EQ(400u, sent->m_uploadProgress);
    EXPECT_EQ(ZVTransferState::ZV_ACTIVE, sent->m_state);
    // Fresh ids of the held transfer, in the order the records came.
    EXPECT_EQ(2u, sent->m_transferId);
    EXPECT_EQ(3u, packaging->m_transferId);
    // The send being packaged is mailed as a re-send of the held package.
    EXPECT_TRUE(logged("SendEmail(3/3)"));
    EXPECT_EQ(ZVTransferState::ZV_ACTIVE, packaging->m_state);
    EXPECT_EQ(100, packaging->m_packagingPercent);
    EXPECT_TRUE(packaging->m_forwarded);
    // Not suspended: the paused record follows the facade.
    EXPECT_EQ(ZVTransferState::ZV_ACTIVE, held->m_state);
    // The view update has to be the last entry, after the records have settled.
    EXPECT_EQ("OnUpdateViews(0,3)", log.back());
    // Still listed once each.
    const auto* list = app.GetTransfers(ZVTransferState::ZV_SENT);
    EXPECT_EQ(1, std::count(list->begin(), list->end(), packaging));
    EXPECT_EQ(1, std::count(list->begin(), list->end(), sent));
}

TEST_F(DuplicateFixture, FailedSuspendedCompleteAndRefused)
{
    struct Case {
        const char* name;
        uint32_t facadeState;
        bool suspended;
        uint32_t available;
        bool blacklisted;
        ZVTransferState::ZVTransferStates sentState, heldState;
        ZVResult sentError;
        bool mailed;
    };
    // In the first row failure must win over full availability: 1000 would otherwise mean
    // complete. Only the blacklisted row expects a specific error code, and no row expects a mail,
    // although each sent record starts in packaging.
    const Case cases[] = {
        {"facade failed", 5, false, 1000, false, ZVTransferState::ZV_FAILED, ZVTransferState::ZV_ACTIVE,
         static_cast<ZVResult>(-1), false},
        {"complete on peers, suspended", 4, true, 1000, false, ZVTransferState::ZV_COMPLETE,
         ZVTransferState::ZV_PAUSED, static_cast<ZVResult>(-1), false},
        {"blacklisted", 4, false, 1000, true, ZVTransferState::ZV_FAILED, ZVTransferState::ZV_ACTIVE,
         ZV_ERR_TORRENT_BLOCKED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DuplicatingApp a(log);
        zvtest::ZVAppCiFake f;
        a.SetFacade(&f);
        auto* held = new ZVTransferState(L"", L"", L"/p", L"", 0, 0, 1, 100, ZVTransferState::ZV_RECEIVED,
                                         ZVTransferState::ZV_PAUSED, false, 3, 1);
        a.AddTransfer(held, false, false);
        auto* sent = new ZVTransferState(L"", L"", L"/p", L"", 0, 0, 1, 40, ZVTransferState::ZV_SENT,
                                         ZVTransferState::ZV_PACKAGING, false, 8, 1);
        a.AddTransfer(sent, false, false);
        f.facts[3].facadeState = c.facadeState;
        f.facts[3].suspended = c.suspended;
        f.availableOnPeers = c.available;
        // The same default hash keys the REST entry marked below, which ties the blacklisted flag
        // to transfer 3.
        f.hashes[3] = ZVTorrentHash();
        if (c.blacklisted)
            a.GetRestTorrentData(ZVTorrentHash())->second.blacklisted = true;
        log.clear();
        a.duplicate(8, 3);
        EXPECT_EQ(c.sentState, sent->m_state);
        EXPECT_EQ(c.sentError, sent->m_errorCode);
        // The held record starts paused, so it stays paused only in the suspended row.
        EXPECT_EQ(c.heldState, held->m_state);
        EXPECT_EQ(c.mailed, logged("SendEmail(3/2)"));
        // Both records end up under 3 even when the outcome is a failure.
        EXPECT_EQ(2u, a.GetTransferMap().count(3));
    }
}

TEST_F(DuplicateFixture, UnknownHolderChangesNothing)
{
    ZVTransferState* sent = add(8, 1, ZVTransferState::ZV_SENT, ZVTransferState::ZV_ACTIVE);
    log.clear();
    // No record was added under 3, so there is nothing to join.
    app.duplicate(8, 3);
    EXPECT_EQ(8u, sent->m_torrentNumber);
    EXPECT_EQ(1u, app.GetTransferMap().count(8));
    // Not even a view update may be reported.
    EXPECT_TRUE(log.empty());
}

} // namespace ZV_UNIT_ID
