# Many libtorrent sessions in one process, each a peer of its own on
# 127.0.0.1, for the seeding tests that need a swarm around one engine.
#
#   lt_swarm.py TORRENT DIR COUNT PEER_PORT [--seed] [--no-dial] [--upload-limit B]
#
# Session i listens on its own port and has the peer id prefix "-ZS%04d-" % i.
# Leechers (the default) save into DIR/<i> and dial 127.0.0.1:PEER_PORT at
# start and again whenever they hold no link to it; --no-dial leaves the
# dialling to the other side. --seed serves the data already in DIR (every
# session trusts it without a check), for seed-to-seed cases and for seeds
# of an engine that downloads; --upload-limit holds each session's torrent
# to B bytes per second, so that such a download lasts.
#
# Output, one line each, flushed:
#   port I P                  once per session, P its listening port
#   ready                     every session listens and takes peers
#   status T LINKS UNCHOKED INCOMING BYTES
#       every 200 ms: T seconds since start; LINKS sessions linked to the
#       peer; UNCHOKED of those unchoked by it; INCOMING links ever accepted
#       by any session; BYTES payload downloaded by all sessions
# Runs until killed.
import argparse
import os
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from lt_loopback import loopback_session  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument('torrent')
ap.add_argument('dir')
ap.add_argument('count', type=int)
ap.add_argument('peer_port', type=int)
ap.add_argument('--seed', action='store_true')
ap.add_argument('--no-dial', action='store_true')
ap.add_argument('--upload-limit', type=int, default=0)
a = ap.parse_args()

info = lt.torrent_info(a.torrent)
sessions = []
for i in range(a.count):
    s = loopback_session(
        outgoing_interfaces='127.0.0.1',
        peer_fingerprint='-ZS%04d-' % i,
        # Sanitized engines answer slowly: no link is given up for that.
        handshake_timeout=120,
        peer_timeout=300,
        inactivity_timeout=600,
        request_timeout=120,
        # A leecher refused while the seed is full dials again within a
        # second (libtorrent waits 60 s by default), so that the seed sees
        # it knock as the tests expect.
        min_reconnect_time=1,
        alert_mask=lt.alert.category_t.connect_notification | lt.alert.category_t.peer_notification |
        lt.alert.category_t.status_notification,
    )
    atp = lt.add_torrent_params()
    atp.ti = info
    # Not queued by the auto manager: an auto-managed torrent starts paused
    # and refuses links ("no active torrents") until its first tick.
    atp.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    if a.seed:
        atp.save_path = a.dir
        atp.flags |= lt.torrent_flags.seed_mode
    else:
        atp.save_path = os.path.join(a.dir, str(i))
    h = s.add_torrent(atp)
    # Peers on 127.0.0.1 are outside the session's limits, not the torrent's.
    if a.upload_limit:
        h.set_upload_limit(a.upload_limit)
    sessions.append((s, h))

# listen_port() is known before the socket accepts (a dial then is reset):
# a port is printed once libtorrent reports it listening.
for i, (s, _) in enumerate(sessions):
    listening = False
    while not listening:
        s.wait_for_alert(1000)
        for al in s.pop_alerts():
            if isinstance(al, lt.listen_failed_alert):
                raise SystemExit('listen failed: ' + al.message())
            listening |= isinstance(al, lt.listen_succeeded_alert) and al.socket_type == lt.socket_type_t.tcp
    print('port %d %d' % (i, s.listen_port()), flush=True)
# A torrent still being loaded closes every link at its handshake: ready
# only once each one takes peers.
taking = (lt.torrent_status.states.downloading, lt.torrent_status.states.seeding,
          lt.torrent_status.states.finished)
for _, h in sessions:
    while h.status().state not in taking or h.flags() & lt.torrent_flags.paused:
        time.sleep(0.01)
print('ready', flush=True)

peer = ('127.0.0.1', a.peer_port)
start = time.time()
incoming = 0
next_dial = [0.0] * a.count
while True:
    time.sleep(0.2)
    now = time.time()
    links = unchoked = done = 0
    for i, (s, h) in enumerate(sessions):
        for al in s.pop_alerts():
            if isinstance(al, lt.incoming_connection_alert):
                incoming += 1
        ours = [p for p in h.get_peer_info() if p.ip[1] == a.peer_port]
        linked = [p for p in ours if not (p.flags & lt.peer_info.connecting) and
                  not (p.flags & lt.peer_info.handshake)]
        links += 1 if linked else 0
        unchoked += 1 if any(not (p.flags & lt.peer_info.remote_choked) for p in linked) else 0
        done += h.status().total_payload_download
        if not a.seed and not a.no_dial and not ours and now >= next_dial[i]:
            h.connect_peer(peer)
            next_dial[i] = now + 0.5
    print('status %.2f %d %d %d %d' % (now - start, links, unchoked, incoming, done), flush=True)
