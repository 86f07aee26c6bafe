#pragma once

// transmission-cli 3.00 as a test peer on 127.0.0.1: nothing but the
// tracker (no DHT, LPD, PEX, uTP, port mapping or encryption), its progress
// lines in a file of its settings folder (a pipe nobody reads would stop it
// when full), and a done script that leaves DONE beside them.
//
// On a loaded machine transmission-cli now and then quits by itself within
// a second of its start ("Removing torrent" right after "Queued for
// verification"): its first status check can still find the torrent stopped
// before its session thread has started it. waitUntil starts it again then
// (from a clean state, a few times at most), so that a peer that keeps quitting still fails the
// test while that race does not.

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "ZVTestCommand.h"
#include "ZVHttpTestServers.h"

namespace zvtest {

class TransmissionPeer {
public:
    static const int MAX_RESTARTS = 3;

    // Writes its settings into cfg and starts it on torrent, its data in
    // folder (what it seeds, or where it downloads); false without
    // transmission-cli.
    bool start(const std::string& cfg, uint16_t port, const std::string& folder, const std::string& torrent)
    {
        m_cfg = cfg;
        m_port = port;
        m_folder = folder;
        m_torrent = torrent;
        m_restarts = 0;
        if (runCommand("command -v transmission-cli >/dev/null && mkdir -p '" + cfg + "'").exitCode != 0)
            return false;
        {
            std::ofstream settings((cfg + "/settings.json").c_str());
            settings << "{\"dht-enabled\": false, \"lpd-enabled\": false, \"pex-enabled\": false, "
                        "\"utp-enabled\": false, \"port-forwarding-enabled\": false, \"encryption\": 0, "
                        "\"bind-address-ipv4\": \"127.0.0.1\", \"peer-port\": "
                     << port << ", \"download-dir\": \"" << folder
                     << "\", \"rename-partial-files\": false, \"incomplete-dir-enabled\": false, "
                        "\"script-torrent-done-enabled\": true, \"script-torrent-done-filename\": \""
                     << cfg << "/done.sh\"}";
            std::ofstream done((cfg + "/done.sh").c_str());
            done << "#!/bin/sh\ntouch '" << cfg << "/DONE'\n";
            if (!settings || !done)
                return false;
        }
        return runCommand("chmod +x '" + cfg + "/done.sh'").exitCode == 0 && launch();
    }

    // Until pred holds (checked at most every 20 ms), starting it again
    // when it has quit; false on time-out or when it quit once too often.
    template <class Pred>
    bool waitUntil(Pred pred, int timeoutMs)
    {
        bool gaveUp = false;
        const bool held = zvtest::waitUntil(
            [&] {
                if (pred())
                    return true;
                if (m_process.exited()) {
                    gaveUp = m_restarts >= MAX_RESTARTS || !forgetTorrent() || !launch();
                    if (!gaveUp)
                        ++m_restarts;
                }
                return gaveUp;
            },
            timeoutMs);
        return held && !gaveUp;
    }

    // Seeding once it has verified the data it was given.
    bool waitSeeding(int timeoutMs)
    {
        return waitUntil([this] { return output().find("Seeding") != std::string::npos; }, timeoutMs);
    }

    // Its done script has run: the download is complete.
    bool done() const { return access((m_cfg + "/DONE").c_str(), F_OK) == 0; }

    std::string output() const { return readWholeFile(m_cfg + "/out.log"); }

    // For failure messages: how often it was started again, and the end of
    // its output (progress lines end in carriage returns).
    std::string tail() const
    {
        const std::string all = output();
        std::string end = all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
        for (char& c : end)
            if (c == '\r')
                c = '\n';
        return "transmission started again " + std::to_string(m_restarts) + " times; its output ends:\n" + end;
    }

    void stop() { m_process.stop(); }

private:
    // What the one that quit recorded of the torrent: a resume record saved
    // before the check finished says that nothing is there, and is believed.
    bool forgetTorrent()
    {
        return runCommand("rm -rf '" + m_cfg + "/resume' '" + m_cfg + "/torrents'").exitCode == 0;
    }

    bool launch()
    {
        m_process.stop();
        return m_process.start({"sh", "-c",
                                "exec transmission-cli -g '" + m_cfg + "' -p " + std::to_string(m_port) + " -w '" +
                                    m_folder + "' '" + m_torrent + "' >>'" + m_cfg + "/out.log' 2>&1"});
    }

    ChildProcess m_process;
    std::string m_cfg, m_folder, m_torrent;
    uint16_t m_port = 0;
    int m_restarts = 0;
};

}  // namespace zvtest
