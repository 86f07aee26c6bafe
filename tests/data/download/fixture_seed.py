# A BitTorrent seed of the tests' own, speaking the plain peer wire.
#
#   fixture_seed.py make FILE PIECE_LEN ANNOUNCE OUT.torrent   -> prints the info hash
#   fixture_seed.py seed FILE PIECE_LEN INFOHASH STATS [options]
#       --bind ADDR          listen address (127.0.0.1)
#       --pieces MOD:REM     hold only the pieces i with i % MOD == REM
#       --corrupt MOD:REM    flip a byte in the first block of those pieces
#       --choke-after N      choke after serving N blocks and ignore later requests
#       --stall-after N      after N blocks answer no request, staying unchoked
# The seed prints "port N" once it listens and keeps STATS (JSON) current:
# blocks and bytes served, pieces served whole, corrupted pieces served, links
# opened and closed, and the pieces in the order of their first request. It stops after ten minutes, so a lost test leaves nothing.
import hashlib, json, os, socket, struct, sys, threading, time

def bencode(v):
    if isinstance(v, int):
        return b'i%de' % v
    if isinstance(v, bytes):
        return b'%d:%s' % (len(v), v)
    if isinstance(v, str):
        return bencode(v.encode())
    if isinstance(v, list):
        return b'l' + b''.join(bencode(x) for x in v) + b'e'
    return b'd' + b''.join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b'e'

def piece_hashes(path, plen):
    out = b''
    with open(path, 'rb') as f:
        while True:
            b = f.read(plen)
            if not b:
                return out
            out += hashlib.sha1(b).digest()

def spec(text):
    m, r = text.split(':')
    return int(m), int(r)

if sys.argv[1] == 'make':
    path, plen, announce, out = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    info = {'name': os.path.basename(path), 'length': os.path.getsize(path), 'piece length': plen,
            'pieces': piece_hashes(path, plen)}
    open(out, 'wb').write(bencode({'announce': announce, 'info': info}))
    print(hashlib.sha1(bencode(info)).hexdigest(), flush=True)
    sys.exit(0)

path, plen, infohash, stats_path = sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4]), sys.argv[5]
opts = sys.argv[6:]
def opt(name, default=None):
    return opts[opts.index(name) + 1] if name in opts else default
bind = opt('--bind', '127.0.0.1')
hold = spec(opt('--pieces', '1:0'))
corrupt = spec(opt('--corrupt')) if opt('--corrupt') else None
choke_after = int(opt('--choke-after', '0'))
stall_after = int(opt('--stall-after', '0'))
data = open(path, 'rb').read()
count = (len(data) + plen - 1) // plen
have = [i % hold[0] == hold[1] for i in range(count)]
stats = {'blocks': 0, 'bytes': 0, 'corrupted': 0, 'links': 0, 'closed': 0, 'choked': 0, 'stalled': 0, 'first': []}
lock = threading.Lock()
seen = set()

def save():
    tmp = stats_path + '.tmp'
    with open(tmp, 'w') as f:
        json.dump(stats, f)
    os.replace(tmp, stats_path)

def recv_exact(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            return None
        b += c
    return b

def serve(s):
    with lock:
        stats['links'] += 1
        save()
    try:
        n = recv_exact(s, 1)
        rest = recv_exact(s, n[0] + 48)
        if rest[n[0] + 8:n[0] + 28] != infohash:
            return
        s.sendall(b'\x13BitTorrent protocol' + b'\0' * 8 + infohash + b'-FX0001-' + os.urandom(12))
        bits = bytearray((count + 7) // 8)
        for i in range(count):
            if have[i]:
                bits[i // 8] |= 0x80 >> (i % 8)
        s.sendall(struct.pack('>IB', 1 + len(bits), 5) + bytes(bits))
        choked = True
        while True:
            head = recv_exact(s, 4)
            if head is None:
                return
            (length,) = struct.unpack('>I', head)
            if length == 0:
                continue
            body = recv_exact(s, length)
            if body is None:
                return
            mid = body[0]
            if mid == 2 and choked:
                choked = False
                s.sendall(struct.pack('>IB', 1, 1))
            elif mid == 6:
                piece, begin, blen = struct.unpack('>III', body[1:13])
                with lock:
                    if piece < count and piece not in seen:
                        seen.add(piece)
                        stats['first'].append(piece)
                if choked or not have[piece] or blen > 131072:
                    continue
                start = piece * plen + begin
                block = bytearray(data[start:start + blen])
                with lock:
                    if choke_after and stats['blocks'] >= choke_after:
                        choked = True
                        stats['choked'] += 1
                        save()
                        s.sendall(struct.pack('>IB', 1, 0))
                        continue
                    if stall_after and stats['blocks'] >= stall_after:
                        stats['stalled'] += 1
                        save()
                        continue
                    if corrupt and piece % corrupt[0] == corrupt[1] and begin == 0:
                        block[0] ^= 0xFF
                        stats['corrupted'] += 1
                    stats['blocks'] += 1
                    stats['bytes'] += blen
                    save()
                s.sendall(struct.pack('>IBII', 9 + blen, 7, piece, begin) + bytes(block))
    except (OSError, TypeError):
        pass
    finally:
        with lock:
            stats['closed'] += 1
            save()
        s.close()

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((bind, 0))
srv.listen(16)
save()
print('port %d' % srv.getsockname()[1], flush=True)
threading.Thread(target=lambda: (time.sleep(600), os._exit(0)), daemon=True).start()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
