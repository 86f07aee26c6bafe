# A libtorrent seed on 127.0.0.1 held to a rate: prints "port N" once it
# seeds; stops after ten minutes, so a lost test leaves nothing.
# Usage: /usr/bin/python3 lt_slow_seed.py <torrent> <save dir> <bytes per second>
# libtorrent lets peers on 127.0.0.1 past its session-wide limits, so the
# limit is the torrent's own.
import sys
import time

import libtorrent as lt

torrent, save, rate = sys.argv[1], sys.argv[2], int(sys.argv[3])
session = lt.session({
    'listen_interfaces': '127.0.0.1:0',
    'enable_dht': False,
    'enable_lsd': False,
    'enable_upnp': False,
    'enable_natpmp': False,
    'enable_outgoing_utp': False,
    'enable_incoming_utp': False,
    'allow_multiple_connections_per_ip': True,
    'out_enc_policy': lt.enc_policy.disabled,
    'in_enc_policy': lt.enc_policy.disabled,
    'alert_mask': 0,
})
handle = session.add_torrent({'ti': lt.torrent_info(torrent), 'save_path': save, 'flags': lt.torrent_flags.seed_mode})
handle.set_upload_limit(rate)
deadline = time.time() + 600
while not handle.status().is_seeding and time.time() < deadline:
    time.sleep(0.05)
print('port %d' % session.listen_port(), flush=True)
while time.time() < deadline:
    time.sleep(0.5)
