#!/usr/bin/python3
# libtorrent (python3-libtorrent, Debian's /usr/bin/python3) with many
# transfers in one session, the yardstick of the swarm benchmark's
# many-transfers case:
#   lt_many.py seed  LIST DIR PORT     serves every .torrent LIST names (one
#                                      a line) from DIR until SIGTERM; prints
#                                      "seeding N" once all are added
#   lt_many.py leech LIST DIR PORT [--timeout S]
#                                      fetches them all into DIR; exit 0 once
#                                      every one is complete, 3 on timeout
# Settings as lt_peer.py --tuned: high-performance seed, TCP only, loopback.
import argparse, signal, sys, time
import libtorrent as lt

ap = argparse.ArgumentParser()
ap.add_argument('mode', choices=['seed', 'leech'])
ap.add_argument('list'); ap.add_argument('dir'); ap.add_argument('port', type=int)
ap.add_argument('--timeout', type=float, default=900)
a = ap.parse_args()

sp = lt.high_performance_seed()
sp.update({
    'listen_interfaces': '127.0.0.1:%d' % a.port,
    'outgoing_interfaces': '127.0.0.1',
    'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
    'enable_outgoing_utp': False, 'enable_incoming_utp': False,
    'allow_multiple_connections_per_ip': True,
    'out_enc_policy': lt.enc_policy.disabled, 'in_enc_policy': lt.enc_policy.disabled,
    'announce_to_all_trackers': True,
    # Every transfer active at once, as the engine runs them.
    'active_downloads': -1, 'active_seeds': -1, 'active_limit': -1, 'active_checking': -1,
    'alert_mask': lt.alert.category_t.error_notification,
})
ses = lt.session(sp)
handles = []
with open(a.list) as f:
    for line in f:
        path = line.strip()
        if not path:
            continue
        atp = lt.add_torrent_params()
        atp.ti = lt.torrent_info(path)
        atp.save_path = a.dir
        if a.mode == 'seed':
            atp.flags |= lt.torrent_flags.seed_mode
        handles.append(ses.add_torrent(atp))

stop = False
def _sig(*_):
    global stop; stop = True
signal.signal(signal.SIGTERM, _sig); signal.signal(signal.SIGINT, _sig)
if a.mode == 'seed':
    print('seeding %d' % len(handles), flush=True)
t0 = time.time(); rc = 0; last = t0
while not stop:
    for al in ses.pop_alerts():
        if isinstance(al, (lt.tracker_error_alert, lt.torrent_error_alert, lt.file_error_alert)):
            print('lt:', al.message(), file=sys.stderr, flush=True)
    if a.mode == 'seed' and time.time() - last > 1:
        # A seed the leecher has not found yet announces again.
        last = time.time()
        for h in handles:
            if h.status().num_peers == 0:
                h.force_reannounce(0, -1, lt.reannounce_flags_t.ignore_min_interval)
    if a.mode == 'leech':
        done = sum(1 for h in handles if h.status().is_seeding)
        if done == len(handles):
            print('lt: done %d in %.2fs' % (done, time.time() - t0), file=sys.stderr, flush=True)
            break
        if time.time() - t0 > a.timeout:
            print('lt: timeout, %d of %d complete' % (done, len(handles)), file=sys.stderr); rc = 3; break
    ses.wait_for_alert(100)
ses.pause()
del ses
sys.exit(rc)
