#!/usr/bin/env python3
# A package's cipher computed apart from the engine, the block cipher by the
# openssl command: keystream block i is AES-256 (ECB, no padding) of the
# 16-byte start value with its bytes 0..7 XORed with i (little-endian), and
# byte n of the transfer is XORed with byte n mod 16 of block n div 16.
# Usage: package_cipher.py KEYHEX STARTHEX OFFSET <in >out, where the input
# lies at OFFSET within the transfer; encrypting and decrypting are the same.
import struct
import subprocess
import sys

key, start, offset = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
if len(key) != 64 or len(start) != 16:
    sys.exit('a 32-byte key and a 16-byte start value, in hex')
data = sys.stdin.buffer.read()
if not data:
    sys.exit(0)
first, last = offset // 16, (offset + len(data) - 1) // 16
low = struct.unpack('<Q', start[:8])[0]
counters = b''.join(struct.pack('<Q', low ^ i) + start[8:] for i in range(first, last + 1))
stream = subprocess.run(['openssl', 'enc', '-aes-256-ecb', '-nopad', '-K', key], input=counters,
                        stdout=subprocess.PIPE, check=True).stdout
stream = stream[offset % 16:offset % 16 + len(data)]
out = int.from_bytes(data, 'big') ^ int.from_bytes(stream, 'big')
sys.stdout.buffer.write(out.to_bytes(len(data), 'big'))
