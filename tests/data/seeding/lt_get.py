# A libtorrent leecher for the seeding tests: downloads one torrent (a
# .torrent or a package file, whose info dictionary is an ordinary one) into
# a folder, finding peers through its tracker and, with --peer, by dialling
# 127.0.0.1:<port> whenever it has no peer. Exits 0 once every piece has
# arrived and passed its hash check, 1 after --timeout seconds.
# Usage: /usr/bin/python3 lt_get.py TORRENT DIR [--peer PORT] [--timeout S]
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
ap.add_argument('--peer', type=int, default=0)
ap.add_argument('--timeout', type=float, default=240)
a = ap.parse_args()

session = loopback_session()
handle = session.add_torrent({'ti': lt.torrent_info(a.torrent), 'save_path': a.dir})
deadline = time.time() + a.timeout
while time.time() < deadline:
    s = handle.status()
    if s.is_seeding:
        print('done %d' % s.total_wanted_done, flush=True)
        sys.exit(0)
    if a.peer and s.num_peers == 0:
        handle.connect_peer(('127.0.0.1', a.peer))
    time.sleep(0.1)
print('timeout: %d of %d bytes, %d peers' % (s.total_wanted_done, s.total_wanted, s.num_peers), flush=True)
sys.exit(1)
