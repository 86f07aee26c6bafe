# A libtorrent seed on 127.0.0.1: prints "port N" once it has checked the
# data and seeds; stops after ten minutes, so a lost test leaves nothing.
# Usage: /usr/bin/python3 lt_seed.py <torrent> <save dir> [--upload-limit BYTES_PER_S]
import os
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from lt_loopback import loopback_session  # noqa: E402

torrent, save = sys.argv[1], sys.argv[2]
limit = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == '--upload-limit' else 0
session = loopback_session(out_enc_policy=lt.enc_policy.disabled, in_enc_policy=lt.enc_policy.disabled)
handle = session.add_torrent({'ti': lt.torrent_info(torrent), 'save_path': save, 'flags': lt.torrent_flags.seed_mode})
# libtorrent leaves peers on 127.0.0.1 out of the session's limits, not out
# of the torrent's own.
if limit:
    handle.set_upload_limit(limit)
deadline = time.time() + 600
while not handle.status().is_seeding and time.time() < deadline:
    time.sleep(0.05)
print('port %d' % session.listen_port(), flush=True)
while time.time() < deadline:
    time.sleep(0.5)
