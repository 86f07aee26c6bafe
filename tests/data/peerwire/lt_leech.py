# A libtorrent leecher that dials one peer: connect_peer to 127.0.0.1:<port>
# for the torrent, again whenever it has no peer, until it is stopped (or
# after two minutes, so a lost test cannot leave it behind).
# Usage: /usr/bin/python3 lt_leech.py <torrent> <save dir> <peer port>
import sys
import time

import libtorrent as lt

torrent, save, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
session = lt.session({
    'listen_interfaces': '127.0.0.1:0',
    'enable_dht': False,
    'enable_lsd': False,
    'enable_upnp': False,
    'enable_natpmp': False,
    'enable_outgoing_utp': False,
    'enable_incoming_utp': False,
    'allow_multiple_connections_per_ip': True,
    'alert_mask': 0,
})
handle = session.add_torrent({'ti': lt.torrent_info(torrent), 'save_path': save})
print('ready', flush=True)
deadline = time.time() + 120
while time.time() < deadline:
    if handle.status().num_peers == 0:
        handle.connect_peer(('127.0.0.1', port))
    time.sleep(0.2)
