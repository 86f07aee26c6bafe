# A libtorrent leecher that dials one peer: connect_peer to 127.0.0.1:<port>
# for the torrent, again whenever it has no peer, until it is stopped (or
# after two minutes, so a lost test cannot leave it behind).
# Usage: /usr/bin/python3 lt_leech.py <torrent> <save dir> <peer port>
import os
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from lt_loopback import loopback_session  # noqa: E402

torrent, save, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
session = loopback_session()
handle = session.add_torrent({'ti': lt.torrent_info(torrent), 'save_path': save})
print('ready', flush=True)
deadline = time.time() + 120
while time.time() < deadline:
    if handle.status().num_peers == 0:
        handle.connect_peer(('127.0.0.1', port))
    time.sleep(0.2)
