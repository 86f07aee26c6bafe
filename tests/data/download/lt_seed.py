# A libtorrent seed on 127.0.0.1: prints "port N" once it has checked the
# data and seeds; stops after ten minutes, so a lost test leaves nothing.
# Usage: /usr/bin/python3 lt_seed.py <torrent> <save dir> [--upload-limit BYTES_PER_S]
#                                    [--pieces FIRST:COUNT]
# --pieces: a peer that holds only those pieces (the save dir still has the
# whole data; the rest is never read) and fetches nothing, as one part of a
# swarm. It then prints, on the system's monotonic clock in seconds:
#   sent T        once it has sent its first payload byte
#   half T        once it has sent half a piece's payload
# (an upload limit makes the two far enough apart to order against other
# peers' lines).
import os
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from lt_loopback import loopback_session  # noqa: E402

torrent, save = sys.argv[1], sys.argv[2]
options = dict(zip(sys.argv[3::2], sys.argv[4::2]))
limit = int(options.get('--upload-limit', 0))
info = lt.torrent_info(torrent)
params = {'ti': info, 'save_path': save, 'flags': lt.torrent_flags.seed_mode}
part = None
if '--pieces' in options:
    first, count = (int(x) for x in options['--pieces'].split(':'))
    part = range(first, first + count)
    atp = lt.add_torrent_params()
    atp.ti = info
    atp.save_path = save
    atp.have_pieces = [p in part for p in range(info.num_pieces())]
    # Nothing is fetched, so every peer keeps exactly its part.
    atp.flags = lt.torrent_flags.upload_mode
    params = atp
session = loopback_session(out_enc_policy=lt.enc_policy.disabled, in_enc_policy=lt.enc_policy.disabled)
handle = session.add_torrent(params)
# libtorrent leaves peers on 127.0.0.1 out of the session's limits, not out
# of the torrent's own.
if limit:
    handle.set_upload_limit(limit)
deadline = time.time() + 600


def ready():
    s = handle.status()
    if part is None:
        return s.is_seeding
    return s.state not in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data) and \
        s.num_pieces == len(part)


while not ready() and time.time() < deadline:
    time.sleep(0.05)
print('port %d' % session.listen_port(), flush=True)
said = set()
while time.time() < deadline:
    if part is not None and len(said) < 2:
        sent = handle.status().total_payload_upload
        if sent > 0 and 'sent' not in said:
            print('sent %.3f' % time.monotonic(), flush=True)
            said.add('sent')
        if 2 * sent >= info.piece_length() and 'half' not in said:
            print('half %.3f' % time.monotonic(), flush=True)
            said.add('half')
        time.sleep(0.02)
    else:
        time.sleep(0.5)
